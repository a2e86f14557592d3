#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtmp/Amf.h"
#include "rtmp/RTMPLink.h"
#include "stream/PeerFactory.h"

namespace kelo {

// One client of the RTMP server: an encoder that publishes a stream, or a player that plays one.
//
//   rtmp://server/TRACKER/SEED   publishes the broadcast with that private seed
//   rtmp://server/TRACKER/KEY    plays the broadcast with that public key
//
// Whatever the client sends is handled on the connection's own thread; what the swarm has for a
// player arrives on the engine's I/O thread. The lock guards what both touch, and is never held
// while anything waits for the client or while the engine is called.
class RTMPConnection final : public PeerDelegate,
                             public std::enable_shared_from_this<RTMPConnection> {
 public:
  RTMPConnection(FileDescriptor socket, std::shared_ptr<PeerFactory> factory);

  // The body of the connection's thread.
  void _run();

  // Any thread may call these.
  void stop();
  // Whether the client has played or published.
  bool has_begun() const;
  // Whether the client publishes, and has sent no audio or video for that long: an encoder that
  // has gone without a word, since nothing is sent to one that could fail.
  bool has_fallen_silent(std::chrono::milliseconds gap) const;

  void left_swarm() override { stop(); }
  void session_started() override;
  void packets_skipped() override;
  void play_message(ByteSpan stream_message) override;

 private:
  using Message = RTMPMessage;
  using Values = std::vector<AmfValue>;
  using Header = RTMPLink::Header;

  enum class StreamEvent : uint16_t { kStreamBegin = 0, kStreamDry = 2 };

  // Lets something happen at once, and from then on no more often than once per period.
  class Throttle {
   public:
    explicit Throttle(std::chrono::seconds period) : period_(period) {}
    bool pass();

   private:
    const std::chrono::seconds period_;
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::time_point::min();
  };

  // A function that returns false has failed, and that ends the connection.

  // RTMPConnection.cpp
  void _serve(RTMPLink& link);
  bool handle_packet(const Message& message);
  void report_stream_stats(const Message& message);
  std::shared_ptr<Peer> _peer() const;
  bool _is_player() const;
  bool _is_stopped() const;
  void _stop();  // Needs the lock held.

  // RTMPConnection.commands.cpp
  bool _handle_command(ByteSpan body, uint32_t stream_id);
  bool _on_connect(const Values& values, double transaction_id);
  bool _on_create_stream(double transaction_id);
  bool _on_publish(const Values& values, uint32_t stream_id);
  bool _on_play(const Values& values, uint32_t stream_id);
  bool _ends_publishing(const std::string& name, const Values& values) const;
  void _close_stream();
  std::optional<Endpoint> _tracker_for_new_stream();
  bool _refuse_stream(uint32_t stream_id, bool publish, PeerFactory::Refusal refusal);

  // The same file; these need the lock held.
  bool send_connect_result(double transaction_id, double object_encoding);
  bool send_create_stream_result(double transaction_id);
  bool send_on_status(uint32_t stream_id, const char* code, const char* level = "status",
                      const char* description = "");
  bool _send_window_size();
  bool _send_stream_event(StreamEvent event, uint32_t stream_id);
  bool _send(const Message& message, Header header);

  // RTMPConnection.ingest.cpp
  bool _handle_media(const Message& message);
  void _store_if_sequence_header(const Message& message);
  void _resend_headers(Peer& peer, uint32_t timestamp);

  // RTMPConnection.playback.cpp; these need the lock held.
  bool _admit(const Message& message);
  bool _admit_video(ByteSpan body);
  bool _admit_audio(ByteSpan body);
  bool _admit_data();
  bool send_message(Message message);

  const std::shared_ptr<PeerFactory> factory_;

  // The connection thread's own.
  std::string tracker_;
  bool has_stream_ = false;
  bool refused_ = false;  // The client has been told why it gets no stream, and is to read it.
  struct Publication {
    ByteArray<32> seed;
    uint32_t stream_id;  // The message stream that the encoder published on.
  };
  std::optional<Publication> publication_;
  Throttle resend_{2s};
  Bytes metadata_;  // These three as stream messages; empty until the encoder has sent them.
  Bytes avc_header_;
  Bytes aac_header_;

  mutable std::mutex mutex_;
  std::unique_ptr<RTMPLink> link_;  // Released when the thread ends.
  bool running_ = false;
  bool stopped_ = false;
  uint32_t stream_id_ = 0;  // The last one handed out, and the one that a player's media carries.
  std::shared_ptr<PeerWrapper> stream_;
  // Of an encoder, from its publish on; of any other client, never.
  std::optional<std::chrono::steady_clock::time_point> last_media_;

  // What the player has been sent in this play-out session.
  bool avc_header_sent_ = false;
  bool aac_header_sent_ = false;
  bool key_frame_sent_ = false;
  bool metadata_sent_ = false;

  Throttle startup_report_{60s};
  Throttle video_codec_report_{15s};
  Throttle audio_codec_report_{15s};
};

}  // namespace kelo
