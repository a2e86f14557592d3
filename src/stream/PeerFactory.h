#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/Origin.h"
#include "net/UDPManager.h"
#include "stream/PeerWrapper.h"

namespace kelo {

// The streams of one RTMP server, and the I/O thread that they all run on.
//
// There is one running stream per tracker, key and role, and it lasts as long as it has a client.
// A source has one encoder: two encoders' messages interleaved would garble the stream.
// Any thread may call the factory. The lock guards the tables and the settings, and is never held
// while a stream starts or stops.
class PeerFactory : public std::enable_shared_from_this<PeerFactory> {
 public:
  PeerFactory(uint16_t peer_port_min, uint16_t peer_port_max);
  ~PeerFactory();

  // Settings reach only the streams created afterwards.
  void enable_local_peer_discovery(const Address& group, uint16_t port);
  void enable_on_air_threads(std::string host, uint16_t port);
  void enable_peer_samplers(Microseconds period, StatChannel* stat_channel,
                            PeerEventChannel* peer_event_channel);

  // The channels are null until samplers are enabled.
  bool peer_samplers_enabled() const;
  StatChannel* stat_channel() const;
  PeerEventChannel* peer_event_channel() const;

  // Why a client gets no stream.
  enum class Refusal { kNone, kNoFreePort, kHasPublisher };
  // What a client of a source is. Only an encoder puts messages into the stream.
  enum class Role { kEncoder, kListener };

  // Subscribe the delegate to the stream, which is started if need be; they give nothing if it
  // cannot be, and say why in `refusal`. With an empty delegate they only look the stream up.
  std::shared_ptr<PeerWrapper> create_source(const Endpoint& tracker, const BatchSign::SignKey& key,
                                             const std::shared_ptr<PeerDelegate>& delegate,
                                             Refusal* refusal = nullptr,
                                             Role role = Role::kEncoder);
  std::shared_ptr<PeerWrapper> create_viewer(const Endpoint& tracker,
                                             const BatchSign::VerifyKey& key,
                                             const std::shared_ptr<PeerDelegate>& delegate,
                                             Refusal* refusal = nullptr);

  // Also stops the streams that are left without a client.
  void remove_delegate(const std::shared_ptr<PeerDelegate>& delegate);

  // Stops every stream. New ones can be created afterwards. A child process leaves the streams of
  // a factory that its parent made alone, since their threads and ports are the parent's.
  void stop();

  // For a thread that must not wait, as the factory goes: closes its ports and silences its I/O
  // thread at once. The streams still stop in their own time.
  void interrupt() { udp_manager_->interrupt(); }

 private:
  struct StreamHash {
    template <typename Key>
    size_t operator()(const std::pair<Endpoint, Key>& stream) const;
  };

  // A stream that has left its swarm stays beside its replacement until its clients have gone.
  template <typename Key>
  using Table =
      std::unordered_multimap<std::pair<Endpoint, Key>, std::shared_ptr<PeerWrapper>, StreamHash>;

  template <typename Key>
  std::shared_ptr<PeerWrapper> _create_peer(Table<Key>& table,
                                            std::shared_ptr<Peer> (PeerWrapper::*start)(const Key&),
                                            const Endpoint& tracker,
                                            const std::shared_ptr<PeerDelegate>& delegate,
                                            const Key& key, bool encoder, Refusal& refusal);
  std::shared_ptr<PeerWrapper> _make_wrapper(const Endpoint& tracker) const;

  template <typename Predicate>
  void _stop_streams_if(Predicate is_done);

  void on_local_discovery_datagram(ByteSpan datagram, const Endpoint& from);

  const uint16_t port_min_;
  const uint16_t port_max_;
  const std::shared_ptr<UDPManager> udp_manager_ = std::make_shared<UDPManager>();
  const Origin origin_;

  mutable std::mutex mutex_;
  bool local_discovery_ = false;
  std::optional<OnAirSettings> on_air_settings_;
  std::optional<SamplerSettings> sampler_settings_;
  Table<BatchSign::SignKey> sources_;
  Table<BatchSign::VerifyKey> viewers_;
};

}  // namespace kelo
