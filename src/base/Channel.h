#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace kelo {

// Publish and subscribe between parties that do not know each other. Any thread may do either.
//
// Subscribers are held weakly and are called in subscription order on the publisher's thread. The
// lock guards the list alone, so a subscriber may publish or subscribe from its notification.
template <typename... Args>
class Channel {
 public:
  class Subscriber {
   public:
    virtual void notify(Args... args) = 0;

   protected:
    ~Subscriber() = default;
  };

  void subscribe(const std::weak_ptr<Subscriber>& subscriber) {
    if (subscriber.expired()) return;
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& entry) { return entry.expired(); });
    for (const auto& entry : subscribers_) {
      // Compared by owner: locking an entry could make this its last release, under the mutex.
      if (!entry.owner_before(subscriber) && !subscriber.owner_before(entry)) return;
    }
    subscribers_.push_back(subscriber);
  }

  void publish(Args... args) {
    std::vector<std::shared_ptr<Subscriber>> alive;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : subscribers_) {
        if (auto subscriber = entry.lock()) alive.push_back(std::move(subscriber));
      }
    }
    for (const auto& subscriber : alive) subscriber->notify(args...);
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Subscriber>> subscribers_;
};

}  // namespace kelo
