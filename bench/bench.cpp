// What a packet costs, in virtual time and without sockets. The ratios at the end say more than the
// times, which depend on the machine: the run fails if one is past its goal or a benchmark fails.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "protocol/StreamFormat.h"
#include "support/Broadcast.h"
#include "support/PeerRig.h"

namespace kelo {
namespace {

constexpr uint32_t kEpoch = 1;
constexpr Microseconds kBatchTime = 250ms;
constexpr Microseconds kPumpTime = 50ms;
constexpr size_t kFramesPerBatch = 8;
constexpr size_t kSliceSize = 1060;

// A source's signed packets at a given bit rate, a batch at a time.
class Stream {
 public:
  explicit Stream(int64_t kilobits) : count_(kilobits * 1000 / 8 / 4 / kSliceSize) {}

  std::vector<Bytes> next_batch() {
    Bytes stream;
    const Bytes frame(count_ * kSliceSize / kFramesPerBatch - RecordHeader::kSize, 'x');
    for (size_t i = 0; i < kFramesPerBatch; ++i) {
      append(stream, RecordHeader::encode(time_ += kBatchTime / kFramesPerBatch, frame.size()));
      append(stream, frame);
    }
    std::vector<Bytes> payloads;
    const auto rate = EncodedFineNumber::at_least(4.0 * static_cast<double>(count_));
    for (ByteReader reader(stream); reader.remaining() > 0;) {
      ByteWriter payload = PacketPrefix{payloads.empty(), rate}.encode();
      payloads.push_back(
          to_bytes(payload.bytes(reader.bytes(std::min(kSliceSize, reader.remaining())))));
    }
    return sign(payloads, kEpoch, std::exchange(next_number_, next_number_ + payloads.size()));
  }

  uint32_t next_number() const { return next_number_; }

 private:
  const size_t count_;
  uint32_t next_number_ = 30;
  Microseconds time_{};
};

// A viewer with an uploader for each club and a second one in its own. Its own club's packets
// arrive one pump later than the others, as they do after one more hop.
class Viewer {
 public:
  explicit Viewer(int64_t kilobits) : stream_(kilobits) {
    _connect();
    rig_.subject.reports->on_message = [this](ByteSpan /*message*/) { ++played_; };
    // Until the pacer, which keeps 25 seconds, has begun to forget.
    while (rig_.network.now() < 30s) receive(prepare());
  }

  struct Datagram {
    Bytes bytes;
    Endpoint from;
  };
  // What arrives in each 50 ms of the next batch's time.
  using Schedule = std::array<std::vector<Datagram>, kBatchTime / kPumpTime>;

  Schedule prepare() {
    Schedule schedule;
    const uint32_t first = stream_.next_number();
    const std::vector<Bytes> packets = stream_.next_batch();
    for (size_t i = 0; i < packets.size(); ++i) {
      const int club = club_of(first + i);
      const size_t slot = i * (schedule.size() - 1) / packets.size() + (club == PeerRig::kOwnClub);
      Uploader& uploader = uploaders_[club];
      auto message = allocate_message<MessagePayload>(packets[i].size());
      const Microseconds send_time = uploader.remote->host->time() + slot * kPumpTime;
      message.u32(send_time.count()).u32(uploader.id).u32(++uploader.sequence).bytes(packets[i]);
      schedule[slot].push_back({to_bytes(message), uploader.remote->endpoint});
    }
    return schedule;
  }

  // Includes all the jobs that the time brings: play-out, expiry, periodic acks.
  size_t receive(const Schedule& schedule) {
    size_t count = 0;
    for (const auto& slot : schedule) {
      for (const auto& [bytes, from] : slot) rig_.subject.dispatcher->on_receive(bytes, from);
      count += slot.size();
      rig_.network.run_for(kPumpTime);
    }
    Uploader& idle = uploaders_.back();
    rig_.peer.on_keep_up(idle.remote->endpoint, PeerRig::kOwnClub, idle.id, ++idle.sequence);
    return count;
  }

  bool is_healthy() const {
    return rig_.peer.download_peer_count() == uploaders_.size() &&
           played_ + 3 * kFramesPerBatch >=
               (rig_.network.now() - 1s) / kBatchTime * kFramesPerBatch;
  }

 private:
  struct Uploader {
    Remote* remote;
    uint32_t id;
    uint32_t sequence;
  };

  void _connect() {
    rig_.join();
    // The peer's searches take pongs only from where they pinged, so each uploader is named to
    // its club's search first. All are found at once: a download that nothing comes on is soon
    // given up.
    for (size_t i = 0; i < uploaders_.size(); ++i) {
      rig_.introduce(*(uploaders_[i].remote = &rig_.add_remote()), club_of(i));
    }
    for (size_t i = 0; i < uploaders_.size(); ++i) {
      Remote& remote = *uploaders_[i].remote;
      remote.send(&Dispatcher::send_pong, rig_.address, club_of(i), false, remote.endpoint,
                  remote.host->time(), Cookie{});
    }
    rig_.network.run_for(800ms);
    for (Uploader& uploader : uploaders_) {
      const std::vector<Bytes> proposals = uploader.remote->take(MessageCode::kReceiving);
      if (proposals.empty()) throw std::runtime_error("the viewer proposed no download");
      uploader.id = ByteReader(ByteSpan(proposals.front()).subspan(1)).u32();
    }
    rig_.subject.host->online = false;
  }

  PeerRig rig_{PeerRig::kViewer};
  Stream stream_;
  std::array<Uploader, kClubCount + 1> uploaders_{};
  size_t played_ = 0;
};

void bare_sha256(benchmark::State& state) {
  const std::vector<Bytes> packets = Stream(state.range(0)).next_batch();
  for (auto _ : state) {
    for (const Bytes& packet : packets) benchmark::DoNotOptimize(BatchSign::sha256(packet));
  }
  state.SetItemsProcessed(state.iterations() * std::ssize(packets));
}

void viewer_payload(benchmark::State& state) {
  Viewer viewer(state.range(0));
  Viewer::Schedule schedule;
  int64_t packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    schedule = viewer.prepare();
    state.ResumeTiming();
    packets += static_cast<int64_t>(viewer.receive(schedule));
  }
  state.SetItemsProcessed(packets);
  if (!viewer.is_healthy()) state.SkipWithError("the viewer lost its uploaders or did not play");
}

// Storing, queueing, sending and the acknowledgement of each packet, at a source of 2.5 Mbit/s.
void pacer_send(benchmark::State& state) {
  struct Downloaders final : PacerDelegate {
    void send_payload(const Endpoint& /*to*/, uint32_t id, uint32_t sequence, ByteSpan packet,
                      Microseconds /*send_time*/) override {
      pacer->on_ack(id, sequence, {kEpoch, {ByteReader(packet).u32() + kClubCount, {}}});
      ++packets;
    }
    void send_keep_up(const Endpoint& /*to*/, uint32_t, uint32_t, int) override {}
    Pacer* pacer = nullptr;
    int64_t packets = 0;
  };
  constexpr int kBatchSize = 73;
  VirtualNetwork network;
  const auto downloaders = std::make_shared<Downloaders>();
  const auto pacer = std::make_shared<Pacer>(downloaders, network.add_host(), 5s);
  downloaders->pacer = pacer.get();
  pacer->reset(kEpoch);
  for (uint32_t id = 0; id < state.range(0); ++id) {
    pacer->add_destination({}, id, id < 2 * kClubCount, {kEpoch, {id % kClubCount, {}}});
  }

  uint32_t number = 30;
  const Bytes filler(kSliceSize);
  for (auto _ : state) {
    for (int i = 0; i < kBatchSize; ++i, ++number) {
      pacer->on_payload(kEpoch, number, 4 * kBatchSize, ByteWriter().u32(number).bytes(filler));
    }
    network.run_for(kBatchTime);
  }
  state.SetItemsProcessed(downloaders->packets);
  pacer->stop();
}

BENCHMARK(bare_sha256)->Arg(2500);
BENCHMARK(viewer_payload)->Arg(2500)->Arg(20000);
BENCHMARK(pacer_send)->Arg(6)->Arg(600);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        met_ = false;
      } else {
        cost_[run.benchmark_name()] = 1e6 / run.counters.at("items_per_second");
      }
    }
  }

  void Finalize() override {
    std::puts("");
    _print("viewer at 2.5 Mbit/s against bare SHA-256", "viewer_payload/2500", "bare_sha256/2500",
           3);
    _print("viewer at 20 against 2.5 Mbit/s", "viewer_payload/20000", "viewer_payload/2500", 2);
    _print("pacer with 600 against 6 destinations", "pacer_send/600", "pacer_send/6", 2);
  }

  // Whether every benchmark ran and every ratio that was measured is within its goal.
  bool met() const { return met_; }

 private:
  // A ratio is left out if a filter left out either of its benchmarks.
  void _print(const char* title, const char* measured, const char* baseline, int goal) {
    if (!cost_.contains(measured) || !cost_.contains(baseline)) return;
    const double ratio = cost_[measured] / cost_[baseline];
    const bool within = ratio <= goal;
    met_ = met_ && within;
    std::printf("%-42s %5.2f us / %5.2f us a packet = %.2f (goal: at most %d)%s\n", title,
                cost_[measured], cost_[baseline], ratio, goal, within ? "" : ", missed");
  }

  std::map<std::string, double> cost_;  // Microseconds a packet.
  bool met_ = true;
};

}  // namespace
}  // namespace kelo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelo::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return reporter.met() ? 0 : 1;
}
