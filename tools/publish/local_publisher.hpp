// The development publisher in the same process, for tests and benchmarks
// (as LocalRelay is for the relay): a Publisher running on a thread of its
// own until its duration ends or it is stopped.
//
//   auto publisher = LocalPublisher::start(options);
//   ...
//   auto result = (*publisher)->wait();   // or stop()
//
// Thread note: construct, wait and stop on one thread; the accessors from
// any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <thread>

#include "publisher.hpp"

namespace qel::publish {

class LocalPublisher {
 public:
  static std::expected<std::unique_ptr<LocalPublisher>, PublishError> start(PublishOptions options,
                                                                            PublisherHooks hooks = {});
  // Stops and waits for the thread.
  ~LocalPublisher();

  Publisher& publisher() { return *publisher_; }
  // Waits until the run ends by itself (its duration) and gives its result.
  std::expected<void, PublishError> wait();
  // Ends the run at the next frame and waits for it.
  std::expected<void, PublishError> stop();

 private:
  LocalPublisher() = default;

  std::unique_ptr<Publisher> publisher_;
  std::thread thread_;
  std::expected<void, PublishError> result_;
};

}  // namespace qel::publish
