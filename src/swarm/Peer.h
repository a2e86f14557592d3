#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/circular_buffer.hpp>

#include "base/DeferredActions.h"
#include "base/Scheduler.h"
#include "protocol/BatchSigner.h"
#include "protocol/BatchVerifier.h"
#include "protocol/CookieMaker.h"
#include "protocol/Dispatcher.h"
#include "swarm/AnswerLimiter.h"
#include "swarm/Pacer.h"
#include "swarm/PeerDelegate.h"
#include "swarm/Smoother.h"

namespace kelo {

// One stream's member of one swarm: the broadcast's source, or a viewer.
//
// A source belongs to all six clubs. A viewer belongs to the one that the tracker gives it: it
// trades that club's packets with a few other members, serves them to whoever asks, and downloads
// each of the other five clubs from one member of it.
//
// A peer is constructed, initialised, joined (from then on it has a pacer and, as a viewer, a
// smoother), perhaps leaves, and is stopped; it never goes back. It holds its collaborators, and
// they hold it, until stop().
//
// Messages and jobs arrive on the scheduler's thread; any thread may call the rest. The lock guards
// every field. Operations decide under it and call out after it, the scheduler and the random
// source excepted.
class Peer final : public SmootherDelegate,
                   public PacerDelegate,
                   public MessageHandler,
                   public std::enable_shared_from_this<Peer> {
 public:
  // ---- Peer.cpp: lifetime and accessors

  Peer(std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<Scheduler> scheduler,
       std::shared_ptr<PeerDelegate> delegate, Endpoint tracker, bool local_discovery);

  // Call one of them once the dispatcher is open. It sends the first join_swarm.
  void initialize_as_viewer(const BatchSign::VerifyKey& key);
  void initialize_as_source(const BatchSign::SignKey& key);

  // Ends all activity without telling anybody.
  void stop();

  bool is_source() const { return _read(is_source_); }
  bool joined() const { return _read(joined_); }
  bool stopped() const { return _read(stopped_); }  // It has left the swarm or been stopped.
  bool forced_leave() const { return _read(forced_leave_); }
  bool nat_connectable() const { return _read(nat_connectable_); }
  uint32_t swarm_size() const { return _read(swarm_size_); }
  uint32_t swarm_health_value() const { return _read(tracker_health_); }
  uint32_t bytes_received() const { return _read(bytes_received_); }
  uint32_t smoother_resets() const { return _read(smoother_resets_); }
  uint32_t skip_events() const { return _read(skip_events_); }
  Microseconds play_delay() const { return _read(play_delay_); }
  Microseconds joined_time() const { return _read(joined_time_); }
  std::shared_ptr<Smoother> smoother() const { return _read(smoother_); }
  std::shared_ptr<Pacer> pacer() const { return _read(pacer_); }
  std::shared_ptr<Dispatcher> dispatcher() const { return _read(dispatcher_); }
  Microseconds time() const;           // 0 after stop().
  Microseconds time_in_swarm() const;  // 0 before the join and after stop().
  BatchSign::VerifyKey verify_key() const;
  SwarmId swarm_id() const;
  uint32_t download_peer_count() const;

  // ---- Peer.membership.cpp: the tracker, and leaving

  void on_join_swarm_response(const Endpoint& from, const Endpoint& public_endpoint,
                              const SwarmStatus& status, int club, const Endpoints& peers) override;
  void on_still_here_response(const Endpoint& from, const SwarmStatus& status) override;
  void on_foad(const Endpoint& from) override;
  void session_aborted() override;

  // ---- Peer.discovery.cpp: searching for the members of a club

  void on_request_peers(const Endpoint& from, int club, const SwarmTag& tag) override;
  void on_request_peers_response(const Endpoint& from, int club, const Endpoints& peers) override;
  void on_request_all_peers(const Endpoint& from, const SwarmTag& tag) override;
  void on_request_all_peers_response(const Endpoint& from,
                                     const PerClub<Endpoints>& peers) override;
  void on_request_relays(const Endpoint& from, int club, const Endpoints& targets) override;
  void on_relay(const Endpoint& from, int club, const Endpoint& requester) override;
  void on_ping(const Endpoint& from, int club) override;
  void on_pong(const Endpoint& from, int club, bool is_source, const Endpoint& public_endpoint,
               WireTime time, const Cookie& cookie) override;
  void on_local_peer_announce(const Endpoint& from, const Endpoint& public_endpoint,
                              const SwarmId& swarm_id) override;
  void on_group_announce(const Endpoint& from, const Endpoint& public_endpoint,
                         const SwarmId& swarm_id) override;

  // ---- Peer.connections.cpp: opening and ending connections

  void on_request_receiving(const Endpoint& from, int club, const Endpoint& public_endpoint,
                            WireTime time, const Cookie& cookie,
                            const Cookie& their_cookie) override;
  void on_receiving(const Endpoint& from, bool in_club, uint32_t connection_id,
                    const Endpoint& public_endpoint, const Cookie& cookie,
                    const SwarmCheck& swarm_check, const ClubRequest& request) override;
  void on_not_receiving(const Endpoint& from, int club, uint32_t connection_id) override;
  void on_not_uploading(const Endpoint& from, int club, uint32_t connection_id,
                        NotUploadingReason reason) override;
  ClubRequest club_request(int club);
  Cookie make_cookie(const Endpoint& endpoint) const { return cookies_.make_cookie(endpoint); }

  // ---- Peer.flow.cpp: packets and acknowledgements

  void send_payload(const Endpoint& to, uint32_t connection_id, uint32_t sequence, ByteSpan packet,
                    Microseconds send_time) override;
  void send_keep_up(const Endpoint& to, uint32_t connection_id, uint32_t sequence,
                    int club) override;
  void on_payload(const Endpoint& from, WireTime send_time, uint32_t connection_id,
                  uint32_t sequence, ByteSpan packet) override;
  void on_keep_up(const Endpoint& from, int club, uint32_t connection_id,
                  uint32_t sequence) override;
  void on_ack(const Endpoint& from, uint32_t connection_id, uint32_t max_sequence,
              const ClubRequest& request) override;

  // ---- Peer.pump.cpp: where stream messages enter and leave

  // Dropped unless this is a source that has joined its swarm.
  void add_stream_message(ByteSpan message);
  void play_message(ByteSpan message, Microseconds play_delay) override;
  void session_started() override;
  void packets_skipped(const std::vector<uint32_t>& packet_numbers) override;
  Microseconds packet_time(WireTime time, Microseconds reference) override;

  // ---- Peer.headers.cpp: proving that a newer run of the broadcast exists

  void on_prove_it(const Endpoint& from, int club, uint32_t connection_id) override;
  void on_get_hip(const Endpoint& from, ByteSpan signed_header) override;

 private:
  // A peer has two endpoints: `address`, where its datagrams come from and ours go, and
  // `public_endpoint`, as the tracker sees it, which is its identity. On one LAN they differ.

  // A download.
  struct Connection {
    bool established = false;  // Something has arrived on it in good order.
    Endpoint address;
    Endpoint public_endpoint;
    int club = 0;
    uint32_t connection_id = 0;
    Microseconds min_delay = Microseconds::max();  // Includes the difference between the clocks.
    Microseconds last_send_time{};                 // On the uploader's clock.
    Microseconds last_ack_sent{};
    Microseconds last_receive{};
    uint32_t max_sequence = 0;
  };

  // An upload.
  struct Partner {
    Endpoint address;
    Endpoint public_endpoint;
    bool in_club;
    Microseconds last_ack_time;
    // When another port of its address last named the connection: it may have moved there.
    Microseconds last_heard_elsewhere{};
  };

  // A member of a club that has shown itself reachable.
  struct Candidate {
    Endpoint endpoint;
    Endpoint public_endpoint;
    bool is_source;
    Microseconds delay;
    Cookie cookie;
  };

  // A member has one candidate, from the first address that answers for it. An address has one too,
  // whatever it claims: the latest of its pongs.
  struct Search {
    // Whether a pong from there may make a candidate.
    bool awaits(const Endpoint& address) const;

    bool searching = false;
    Microseconds search_time{};
    // Those whose next list of the club it takes: it sent them request_peers, or request_all_peers.
    EndpointSet asked;
    EndpointSet asked_for_all;
    EndpointSet pinged;
    std::unordered_map<Endpoint, Candidate, EndpointHash> candidates;  // By public endpoint.
    std::unordered_map<Endpoint, Endpoint, EndpointHash> claims;  // Public endpoints, by address.
  };

  struct RecentPeer {
    Microseconds time;
    Endpoint endpoint;
  };

  // A member of a club wants this many uploaders in it, and this many members to upload to. It
  // takes up to kMaxInClubDownloads and kMaxInClubPartners of them, and so reports at most
  // kMaxReportedPeers members of the club, itself included.
  static constexpr size_t kWantedInClub = 2;
  static constexpr size_t kMaxInClubDownloads = 4;
  static constexpr size_t kMaxInClubPartners = 3;
  static constexpr size_t kMaxReportedPeers = kMaxInClubDownloads + kMaxInClubPartners + 1;
  static constexpr size_t kMaxRecentPeers = 20;
  static constexpr uint32_t kFirstPacketNumber = 30;
  static constexpr Microseconds kKeepUpPeriod = 100ms;
  static constexpr Microseconds kAckPeriod = 500ms;
  static constexpr Microseconds kConnectionCheckPeriod = 100ms;
  static constexpr Microseconds kPumpPeriod = 250ms;
  static constexpr Microseconds kAnnouncePeriod = 30s;
  static constexpr Microseconds kNeighbourLifetime = 3 * kAnnouncePeriod;

  // Runs `decide` under the lock, unless the peer has stopped, and what it defers afterwards.
  template <typename Decide>
  void _act(Decide decide) {
    DeferredActions actions;
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) decide(actions);
    }
    invoke_all(actions);
  }

  template <typename T>
  T _read(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }

  // Needs the lock held.
  template <typename Job, typename... Args>
  void _schedule(Microseconds delay, Job job, Args... args) {
    scheduler_->schedule(std::bind_front(job, shared_from_this(), std::move(args)...), delay);
  }

  // Needs the lock held. A club has downloads of one kind only, by whether we are a member.
  template <typename Visit>
  void _for_each_download(int club, Visit visit) {
    for (auto& [id, connection] : downloads_[club]) visit(connection);
    if (auto& connection = out_of_club_[club]) visit(*connection);
  }

  // Needs the lock held. Visits every Partner and every Connection.
  template <typename Visit>
  void _for_each_link(Visit visit) {
    for (int club = 0; club < kClubCount; ++club) {
      for (const auto& [id, partner] : partners_[club]) visit(partner);
      _for_each_download(club, visit);
    }
  }

  // Below, the first group of each file takes the lock and the second needs it held.

  // Peer.cpp
  SwarmId _swarm_id() const;
  SwarmTag _swarm_tag() const { return _swarm_id().first<sizeof(SwarmTag)>(); }
  SwarmCheck _swarm_check() const { return _swarm_id().first<sizeof(SwarmCheck)>(); }
  size_t in_club_partner_count(int club, bool include_pending) const;
  bool _is_short_of_partners(int club) const;
  void _note_public_endpoint(const Endpoint& from, const Endpoint& claimed);

  // Peer.membership.cpp
  void _tracker_upkeep();
  void _join_swarm(uint32_t cycle);
  void _leave_swarm(bool peer_abort);

  bool _is_tracker(const Endpoint& sender) const;
  bool _has_partners() const;
  uint32_t swarm_health() const;
  void _note_status(const SwarmStatus& status);
  void _become_member(const Endpoint& public_endpoint, int club, DeferredActions& actions);
  void _say_goodbye(int club, DeferredActions& actions);

  // Peer.discovery.cpp
  void _find_peers(int club);
  void _pending_request_timeout(int club, const Endpoint& public_endpoint);
  void _announce_local();
  void _ask_for_all_peers(const Endpoint& peer);
  void _take_announce(const Endpoint& from, const Endpoint& public_endpoint,
                      const SwarmId& swarm_id, bool neighbour);
  void _answer_ping(const Endpoint& asker, const Endpoint& to, int club, AnswerLimiter::Kind kind);

  EndpointSet _known_peers();
  EndpointSet _club_peers(int club, bool requester_private);
  void _take_peer_list(const Endpoint& from, int club, const Endpoints& listed,
                       DeferredActions& actions);

  // Peer.connections.cpp
  void _schedule_downloads(int club, Microseconds search_time);
  void _send_receiving(int club, uint32_t connection_id, const Cookie& cookie);
  void _propose(const Connection& connection, const Cookie& cookie);
  void _check_connections();

  void _choose_in_club(int club, const std::vector<Candidate>& candidates,
                       DeferredActions& actions);
  Connection& _add_download(int club, const Endpoint& address, const Endpoint& public_endpoint,
                            Microseconds delay);
  void _download_from(int club, const Candidate& candidate, DeferredActions& actions);
  void _offer_upload(int club, const Candidate& candidate, DeferredActions& actions);
  std::optional<NotUploadingReason> _refusal(int club, const Endpoint& public_endpoint,
                                             const SwarmCheck& swarm_check) const;
  bool _is_held_elsewhere(int club, const Endpoint& public_endpoint, const Endpoint& address) const;
  void _make_room_for(int club, uint32_t connection_id, DeferredActions& actions);
  void _end_download(const Connection& connection, DeferredActions& actions);
  void _end_upload(int club, uint32_t connection_id, NotUploadingReason reason,
                   DeferredActions& actions);
  bool _note_moved_partner(int club, uint32_t connection_id, const Endpoint& from);
  static bool _has_moved(const Partner& partner, Microseconds now);
  Connection* _find_download(int club, uint32_t connection_id);
  // These two find a connection only for the address at its other end.
  Connection* _find_download(int club, uint32_t connection_id, const Endpoint& sender);
  Partner* _find_partner(int club, uint32_t connection_id, const Endpoint& sender);

  // Peer.flow.cpp
  void _send_keep_ups();
  void _send_acks();
  void _send_ack(int club, uint32_t connection_id);
  PerClub<ClubRequest> _club_requests();
  void _forward(const Endpoint& from, ByteSpan packet, const BatchVerifier::Verified& verified);
  void _play(const BatchVerifier::Verified& verified);

  void _judge_payload(Connection& connection, WireTime send_time, uint32_t sequence,
                      DeferredActions& actions);
  bool _accept_sequence(Connection& connection, uint32_t sequence, DeferredActions& actions);

  // Peer.pump.cpp
  void _pump();

  void _update_packet_rate(size_t packet_count, Microseconds elapsed);

  // Peer.answers.cpp
  // A source address can be forged, so the answers to an address that has not shown that it is
  // there are limited in number and in size. It shows it by answering there: a partner returned our
  // cookie in its `receiving`, and the uploader of an established download sent on the connection,
  // whose id only its address was told. Those are limited too, less, since a forger may stand at
  // their addresses as well.
  bool _may_answer(const Endpoint& to, AnswerLimiter::Kind kind);
  // For an answer that `asker` asked for on behalf of `to`.
  bool _may_answer(const Endpoint& asker, const Endpoint& to, AnswerLimiter::Kind kind);
  // The bytes on the wire that may go to `to`, or to others on its behalf, for a request of
  // `request_size` bytes.
  size_t _answer_room(const Endpoint& asker, const Endpoint& to, size_t request_size);
  static bool _is_this_host(const Endpoint& asker, const Endpoint& to);
  template <typename Link>
  static bool _proves(const Link& link);
  bool _is_proven(const Endpoint& address);
  void _note_proven();
  // A stream of this host's networks that announced itself through the discovery group.
  void _note_neighbour(const Endpoint& endpoint);
  bool _is_neighbour(const Endpoint& endpoint);

  // Peer.headers.cpp
  void _accept_header(uint32_t epoch, ByteSpan signed_header);
  void _send_header(const Endpoint& to, size_t packet_size);

  mutable std::mutex mutex_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<PeerDelegate> delegate_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<Pacer> pacer_;
  std::shared_ptr<Smoother> smoother_;
  const Endpoint tracker_;
  const bool local_discovery_;
  const CookieMaker cookies_;

  std::optional<BatchVerifier> verifier_;  // Set by either initialisation.
  Bytes signed_header_;                    // Proves the epoch that the pacer follows.

  bool is_source_ = false;
  bool joined_ = false;
  bool stopped_ = false;
  bool shut_down_ = false;  // stop() has run; a peer that has merely left still says so if asked.
  bool forced_leave_ = false;

  // Membership.
  Endpoint public_endpoint_;
  PerClub<bool> club_member_{};
  Microseconds joined_time_{};
  Microseconds still_here_interval_{};
  Microseconds last_tracker_send_{};
  uint32_t join_cycle_ = 0;
  Microseconds join_retry_interval_{};
  std::optional<Microseconds> last_join_response_;  // None while a cycle is unanswered.

  // Partners.
  PerClub<std::unordered_map<uint32_t, Partner>> partners_;      // By connection id.
  PerClub<std::unordered_map<uint32_t, Connection>> downloads_;  // Likewise, in our own club.
  PerClub<std::optional<Connection>> out_of_club_;
  PerClub<EndpointSet> pending_requests_;  // Members we have offered to upload to.
  PerClub<Search> searches_;
  AnswerLimiter answers_;  // To those that are not proven.
  std::unordered_map<Endpoint, Microseconds, EndpointHash> neighbours_;  // When last announced.
  boost::circular_buffer<RecentPeer> recent_public_peers_{kMaxRecentPeers};
  boost::circular_buffer<RecentPeer> recent_private_peers_{kMaxRecentPeers};

  // A source's pump.
  uint32_t epoch_ = 0;
  std::shared_ptr<const BatchSigner> signer_;
  uint32_t next_packet_number_ = kFirstPacketNumber;
  Microseconds last_pump_time_;
  Bytes stream_buffer_;
  double packet_rate_ = 0;

  // Statistics.
  bool nat_connectable_ = false;
  uint32_t swarm_size_ = 0;
  uint32_t tracker_health_ = 0;
  uint32_t smoother_resets_ = 0;
  uint32_t skip_events_ = 0;
  uint32_t bytes_received_ = 0;
  Microseconds play_delay_{};
};

}  // namespace kelo
