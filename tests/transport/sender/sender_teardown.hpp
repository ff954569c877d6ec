// The end of a stream sender test on a manual loop: the stream stopped and
// what it posted run, the transport shut down, then the sender let go and
// what its release posted run. Called from a fixture's destructor, before
// the members its callbacks touch are gone.
#pragma once

#include <memory>

#include "platform/runtime/manual_executor.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::transport::sender_test {

inline void stopAndRelease(std::shared_ptr<HybridStreamSender>& sender, platform::ManualExecutor& loop) {
  if (sender) {
    sender->stopStream();
    loop.runUntilIdle();
    sender->transport()->shutdown();
  }
  sender.reset();
  loop.runUntilIdle();
}

}  // namespace qel::transport::sender_test
