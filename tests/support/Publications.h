#pragma once

#include "logging/Format.h"
#include "stream/Channels.h"
#include "support/Helpers.h"

namespace kelo {

// What a sampler publishes as it opens and as it closes: every aggregate of every statistic.
constexpr size_t kCatalogueValues = 117;

// Two channels and all that is published on them, as "name.aggregate=value" or "event=value", with
// "source:" in front for a source's.
class Publications {
 public:
  Publications() {
    stats.subscribe(recorder_);
    events.subscribe(recorder_);
  }

  std::vector<std::string> all() const { return recorder_->items(); }

  size_t count(std::string_view start) const {
    return std::ranges::count_if(all(), [&](const auto& text) { return text.starts_with(start); });
  }

  bool wait_for(std::string_view start) const {
    return eventually([&] { return count(start) > 0; });
  }

  StatChannel stats;
  PeerEventChannel events;

 private:
  struct Recorder final : StatChannel::Subscriber,
                          PeerEventChannel::Subscriber,
                          Collected<std::string> {
    void notify(const BatchSign::VerifyKey& key, bool is_source, const char* name,
                const char* aggregate, double value) override {
      notify(key, is_source, safe_format("%s.%s", name, aggregate).c_str(), value);
    }
    void notify(const BatchSign::VerifyKey& /*key*/, bool is_source, const char* name,
                double value) override {
      add(safe_format("%s%s=%g", is_source ? "source:" : "", name, value));
    }
  };

  const std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

}  // namespace kelo
