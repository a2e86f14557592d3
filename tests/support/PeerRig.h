#pragma once

#include <deque>

#include "support/VirtualNetwork.h"
#include "swarm/Peer.h"

namespace kelo {

// A real peer and its dispatcher on a virtual host, with what the peer reports to its owner.
class VirtualPeer {
 public:
  static constexpr uint16_t kPort = 5000;

  struct Reports final : PeerDelegate {
    void left_swarm() override { ++left; }
    void session_started() override { ++sessions; }
    void packets_skipped() override { ++skips; }
    void play_message(ByteSpan message) override {
      if (on_message) on_message(message);
    }

    int left = 0;
    int sessions = 0;
    int skips = 0;
    std::function<void(ByteSpan)> on_message;
  };

  VirtualPeer(VirtualNetwork& network, const Endpoint& tracker, Microseconds clock = 1h);
  VirtualPeer(std::shared_ptr<VirtualHost> host, const Endpoint& tracker);
  VirtualPeer(const VirtualPeer&) = delete;
  ~VirtualPeer();

  const std::shared_ptr<VirtualHost> host;
  const Endpoint endpoint;
  const std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  const std::shared_ptr<Dispatcher> dispatcher;
  const std::shared_ptr<Peer> peer;
};

// Another peer, or the tracker, played by a test.
class Remote {
 public:
  Remote(VirtualNetwork& network, Microseconds clock);
  // At another port of a host that is there already.
  Remote(VirtualNetwork& network, std::shared_ptr<VirtualHost> host, uint16_t port);
  Remote(const Remote&) = delete;

  // Has the dispatcher encode a message, and lets it and any answer arrive.
  template <typename Sender, typename... Args>
  void send(Sender sender, const Endpoint& to, const Args&... args) {
    std::invoke(sender, encoder_, to, args...);
    network_.run_for(0us);
  }

  // The messages with that code that have arrived since the last call, each without its code.
  std::vector<Bytes> take(MessageCode code);
  // Likewise, once there are some or `limit` has passed.
  std::vector<Bytes> wait_for(MessageCode code, Microseconds limit = 1s);

  const std::shared_ptr<VirtualHost> host;
  const Endpoint endpoint;

 private:
  VirtualNetwork& network_;
  std::shared_ptr<Dispatcher> encoder_;
  std::map<MessageCode, std::vector<Bytes>> inbox_;
};

// One peer of the test broadcast among remotes, on links without latency.
class PeerRig {
 public:
  enum Role { kViewer, kSource };
  static constexpr int kOwnClub = 0;

  explicit PeerRig(Role role);

  void join();
  Remote& add_remote(Microseconds clock = 1h);

  // Has the peer ping the remote in its running search of the club, as one of this host's other
  // streams would have it do: that stream announces itself, and its list names the remote.
  void introduce(const Remote& remote, int club);

  // Offers the remote to the club's search and waits for the peer to propose a download, whose id
  // it gives.
  uint32_t add_uploader(Remote& remote, int club);

  // Has the remote propose to download a club from the peer.
  void add_downloader(Remote& remote, uint32_t connection_id, bool in_club = false,
                      int club = kOwnClub);

  VirtualNetwork network;
  Remote tracker{network, 1h};
  VirtualPeer subject{network, tracker.endpoint};
  Peer& peer = *subject.peer;
  const Endpoint& address = subject.endpoint;

 private:
  std::deque<Remote> remotes_;
};

}  // namespace kelo
