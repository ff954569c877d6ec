// A player runtime on real threads for the end-to-end tests and benchmarks:
// the given main loop, media-ingress and background queues of its own
// under the program's labels, the system clocks and an in-memory standard
// defaults store. Renderer, audio and display factories are left to the
// caller.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "app/base/player_runtime.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace qel::app::test {

inline PlayerRuntime serialQueuePlayerRuntime(std::shared_ptr<platform::RunLoop> mainLoop) {
  PlayerRuntime runtime;
  runtime.mainLoop = std::move(mainLoop);
  runtime.mediaIngressQueue = std::make_shared<platform::SerialQueue>(std::string(kMediaIngressQueueLabel));
  runtime.backgroundLoop = std::make_shared<platform::SerialQueue>(std::string(kBackgroundQueueLabel));
  runtime.clocks = &platform::SystemClocks::instance();
  runtime.standardDefaults = std::make_shared<platform::MemoryKeyValueStore>();
  return runtime;
}

}  // namespace qel::app::test
