// Where the colour receiver's own keyframe requests go: through the
// publisher the player installs (the room's control topic), counted. A
// request made while no publisher is installed is dropped and not counted;
// there is no de-duplication, every request is forwarded.
//
// Threads: any. The publisher is called outside the lock, so it may itself
// request keyframes or replace the publisher.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace qel::transport {

class ColourKeyframeRequestCoordinator final {
 public:
  using Publisher = std::function<void(const std::string& reason)>;

  void request(const std::string& reason) {
    Publisher publisher;
    {
      const std::lock_guard lock(lock_);
      if (!publisher_) return;
      publisher = publisher_;
      ++requests_;
    }
    publisher(reason);
  }

  void setPublisher(Publisher publisher) {
    const std::lock_guard lock(lock_);
    publisher_ = std::move(publisher);
  }

  bool hasPublisher() const {
    const std::lock_guard lock(lock_);
    return static_cast<bool>(publisher_);
  }

  std::uint64_t requests() const {
    const std::lock_guard lock(lock_);
    return requests_;
  }

 private:
  mutable std::mutex lock_;
  Publisher publisher_;         // lock_
  std::uint64_t requests_ = 0;  // lock_
};

}  // namespace qel::transport
