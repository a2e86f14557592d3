#pragma once

#include <array>
#include <cstdint>

namespace kelo {

// A stream's packets are dealt by number into six stripes, the clubs. A viewer passes on the
// packets of its own club and fetches each of the others from a member of that club.
inline constexpr int kClubCount = 6;

template <typename T>
using PerClub = std::array<T, kClubCount>;

constexpr int club_of(uint32_t packet_number) {
  return static_cast<int>(packet_number % kClubCount);
}

// The club's smallest packet number above the given one.
constexpr uint32_t next_in_club(uint32_t above, int club) {
  const uint32_t number = above - club_of(above) + club;
  return number > above ? number : number + kClubCount;
}

}  // namespace kelo
