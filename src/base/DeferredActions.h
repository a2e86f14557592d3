#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace kelo {

// Calls decided under a lock and made after it is released. A list is a local variable of one
// operation; what it still holds when it is destroyed is dropped unrun.
class DeferredActions {
 public:
  // Keeps copies of the target and the arguments. A plain pointer or a span is fine for whatever
  // outlives the operation.
  template <typename Member, typename Target, typename... Args>
  void add(Member member, Target target, Args... args) {
    actions_.emplace_back([member, target = std::move(target), ... args = std::move(args)] {
      std::invoke(member, target, args...);
    });
  }

  // Runs the actions in the order they were added, then empties the list.
  friend void invoke_all(DeferredActions& list) {
    for (const auto& action : list.actions_) action();
    list.actions_.clear();
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace kelo
