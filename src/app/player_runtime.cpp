#include "app/player_runtime.hpp"

#include <string>

#include "app/gpu_player_renderer.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "platform/storage/sqlite_key_value_store.hpp"

namespace qel::app {
namespace {

std::shared_ptr<platform::KeyValueStore> openStandardDefaults() {
  auto opened = platform::SqliteKeyValueStore::openInDataFolder("defaults");
  if (opened) return std::shared_ptr<platform::KeyValueStore>(std::move(*opened));
  // Settings then last for this run only; the player still works.
  platform::logger("qel.app.playback")
      ->error("Standard defaults unavailable, keeping settings in memory: {}", opened.error().description());
  return std::make_shared<platform::MemoryKeyValueStore>();
}

}  // namespace

PlayerRuntime PlayerRuntime::standard(platform::MainExecutor& mainLoop) {
  PlayerRuntime runtime;
  runtime.mainLoop = std::shared_ptr<platform::RunLoop>(std::shared_ptr<void>(), &mainLoop);
  runtime.mediaIngressQueue = std::make_shared<platform::SerialQueue>(std::string(kMediaIngressQueueLabel));
  runtime.backgroundLoop = std::make_shared<platform::SerialQueue>(std::string(kBackgroundQueueLabel));
  runtime.clocks = &platform::SystemClocks::instance();
  runtime.standardDefaults = openStandardDefaults();
  runtime.makeRoomLink = [] {
    return std::make_shared<platform::room::LoopbackRoomLink>(std::make_shared<platform::room::LoopbackRoom>());
  };
  runtime.makeRenderer = []() -> std::shared_ptr<PlayerRenderer> { return GpuPlayerRenderer::create(); };
  return runtime;
}

}  // namespace qel::app
