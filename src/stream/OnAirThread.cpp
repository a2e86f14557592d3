#include "stream/OnAirThread.h"

#include <atomic>
#include <list>
#include <map>

#include "base/Origin.h"
#include "base/Time.h"
#include "logging/Log.h"
#include "net/HTTPRequest.h"

namespace kelo {
namespace {

constexpr auto kReportPause = 30s;

// An answer from this status on is the endpoint's refusal of the report.
constexpr int kFirstErrorStatus = 400;

}  // namespace

// From the decision to send it to its end. The request is known once it exists, and until it has
// ended.
struct OnAirThread::OffAir {
  HTTPRequest* request = nullptr;
  bool cut_short = false;
};

struct OnAirThread::Airing {
  // The one for that id and endpoint, shared with the reporters that have it already.
  static std::shared_ptr<Airing> of(const std::string& host, uint16_t port,
                                    const std::string& swarm);

  std::mutex mutex;
  // Wakes the reporters on a stop, and when an off-air report has started or ended.
  std::condition_variable changed;
  // Those that have yet to come to their off-air report.
  size_t reporters = 0;
  std::list<OffAir> off_air_reports;

 private:
  struct Table;
};

// The airings of this process. A child gets a table of its own: the airings that it inherited count
// its parent's streams, whose threads did not come with it, and their locks may stay held for ever.
// Never freed, since a report may go out as the process ends.
struct OnAirThread::Airing::Table {
  static Table& of_this_process() {
    static std::atomic<Table*> table = new Table;
    Table* current = table.load();
    while (current->origin.is_inherited()) {
      auto fresh = std::make_unique<Table>();
      if (table.compare_exchange_weak(current, fresh.get())) return *fresh.release();
    }
    return *current;
  }

  const Origin origin;
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Airing>> airings;
};

std::shared_ptr<OnAirThread::Airing> OnAirThread::Airing::of(const std::string& host, uint16_t port,
                                                             const std::string& swarm) {
  Table& table = Table::of_this_process();
  const std::string name = safe_format("%s:%hu %s", host, port, swarm);
  std::lock_guard lock(table.mutex);
  std::erase_if(table.airings, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<Airing>& entry = table.airings[name];
  auto airing = entry.lock();
  if (!airing) entry = airing = std::make_shared<Airing>();
  return airing;
}

// An off-air report's request, shown to the airing while it is on its way: another reporter may
// cut it short only while it is shown, since it goes with the report, however the report ends.
class OnAirThread::ShownRequest {
 public:
  ShownRequest(Airing& airing, OffAir* off_air, HTTPRequest& request)
      : airing_(airing), off_air_(off_air) {
    if (!off_air_) return;
    std::lock_guard lock(airing_.mutex);
    off_air_->request = &request;
    airing_.changed.notify_all();
  }
  ShownRequest(const ShownRequest&) = delete;
  ~ShownRequest() {
    if (!off_air_) return;
    std::lock_guard lock(airing_.mutex);
    off_air_->request = nullptr;
  }

  bool was_cut_short() const {
    if (!off_air_) return false;
    std::lock_guard lock(airing_.mutex);
    return off_air_->cut_short;
  }

 private:
  Airing& airing_;
  OffAir* const off_air_;
};

// Counted at once, so that an older stream of the id that stops meanwhile leaves the off-air
// report to this one.
OnAirThread::OnAirThread(std::string host, uint16_t port, std::string swarm)
    : host_(std::move(host)),
      swarm_(std::move(swarm)),
      port_(port),
      airing_(Airing::of(host_, port_, swarm_)) {
  {
    std::lock_guard lock(airing_->mutex);
    ++airing_->reporters;
  }
  try {
    thread_ = std::thread([this] { _run(); });
  } catch (...) {
    std::lock_guard lock(airing_->mutex);
    --airing_->reporters;
    throw;
  }
}

OnAirThread::~OnAirThread() {
  stop();
  join();
}

void OnAirThread::stop() {
  std::lock_guard lock(airing_->mutex);
  stopping_ = true;
  airing_->changed.notify_all();
}

void OnAirThread::join() {
  if (thread_.joinable()) thread_.join();
}

// A report is sent without the lock, so that stop() need not wait for it. A stop that comes during
// a report is seen by the wait that follows.
void OnAirThread::_run() {
  std::unique_lock lock(airing_->mutex);
  log_info("starting on-air thread");
  while (!stopping_) {
    while (!stopping_ && !airing_->off_air_reports.empty()) {
      _cut_off_air_reports_short();
      airing_->changed.wait(lock);
    }
    if (stopping_) break;
    lock.unlock();
    _send_on_air();
    lock.lock();
    airing_->changed.wait_for(lock, kReportPause, [this] { return stopping_; });
  }
  lock.unlock();
  _end_off_air();
  log_info("stopping on-air thread");
}

// Needs the lock held, which keeps a shown request alive while it is cut short. A report that has
// yet to make its request is cut short once it has made it.
void OnAirThread::_cut_off_air_reports_short() {
  for (OffAir& off_air : airing_->off_air_reports) {
    if (!off_air.request || off_air.cut_short) continue;
    off_air.cut_short = true;
    off_air.request->end_by(std::chrono::steady_clock::now());
  }
}

void OnAirThread::_end_off_air() {
  std::unique_lock lock(airing_->mutex);
  if (--airing_->reporters > 0) {
    lock.unlock();
    log_info("leaving off-air to %s:%hu to another stream of the swarm", host_, port_);
    return;
  }
  const auto off_air = airing_->off_air_reports.emplace(airing_->off_air_reports.end());
  lock.unlock();
  _send_off_air(*off_air);
  lock.lock();
  airing_->off_air_reports.erase(off_air);
  airing_->changed.notify_all();
}

void OnAirThread::_report(const char* kind, const char* path, OffAir* off_air) const {
  log_info("sending %s to %s:%hu", kind, host_, port_);
  std::string failure;
  try {
    HTTPRequest request(host_, port_, "GET", path + swarm_, "");
    bool cut_short = false;
    {
      const ShownRequest shown(*airing_, off_air, request);
      request.wait();
      cut_short = shown.was_cut_short() && request.error() == boost::system::errc::timed_out;
    }
    if (cut_short) {
      log_info("%s to %s:%hu cut short by another stream of the swarm", kind, host_, port_);
    } else if (request.error()) {
      failure = request.error().message();
    } else if (request.status() >= kFirstErrorStatus) {
      failure = safe_format("status %d", request.status());
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) log_error("error sending %s to %s:%hu: %s", kind, host_, port_, failure);
}

}  // namespace kelo
