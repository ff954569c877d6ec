// The program's runtime. It stays above base/, where PlayerRuntime is
// declared, because it wires the GPU renderer and the room services.
#include "app/base/player_runtime.hpp"

#include <mutex>
#include <string>

#include "app/gpu_player_renderer.hpp"
#include "platform/audio/portaudio_backend.hpp"
#include "app/server_room.hpp"
#include "codecs/call/codec_call_media_engine.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/network/network_room_link.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/main_executor.hpp"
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

// One PortAudio backend for the run, opened on first use and kept by the
// factory (every player the factory makes is released before the runtime).
// Without a sound system no player is made and the output counts as
// unavailable, which the view model retries.
std::function<std::shared_ptr<media::AudioPlayer>(const media::AudioPlayer::Options&)> standardAudioPlayerFactory() {
  struct Backend {
    std::mutex mutex;
    std::shared_ptr<platform::audio::PortAudioBackend> backend;
  };
  auto shared = std::make_shared<Backend>();
  return [shared](const media::AudioPlayer::Options& options) -> std::shared_ptr<media::AudioPlayer> {
    const std::lock_guard lock(shared->mutex);
    if (!shared->backend) {
      auto created = platform::audio::PortAudioBackend::create(platform::SystemClocks::instance());
      if (!created) {
        platform::logger("qel.app.playback")->error("Audio output unavailable: {}", created.error());
        return nullptr;
      }
      shared->backend = std::move(*created);
    }
    media::AudioPlayer::Environment environment;
    environment.stateQueue = media::AudioPlayer::makeStateQueue();
    environment.backend = shared->backend.get();
    // The player keeps the backend's raw pointer: the backend lives as long
    // as this factory, which the runtime (and so the view model) holds.
    return media::AudioPlayer::create(options, std::move(environment));
  };
}

}  // namespace

PlayerRuntime PlayerRuntime::standard(platform::MainExecutor& mainLoop) {
  PlayerRuntime runtime;
  runtime.mainLoop = std::shared_ptr<platform::RunLoop>(std::shared_ptr<void>(), &mainLoop);
  runtime.mediaIngressQueue = std::make_shared<platform::SerialQueue>(std::string(kMediaIngressQueueLabel));
  runtime.backgroundLoop = std::make_shared<platform::SerialQueue>(std::string(kBackgroundQueueLabel));
  runtime.clocks = &platform::SystemClocks::instance();
  runtime.standardDefaults = openStandardDefaults();
  runtime.p2pNetworkSettings = transport::P2PNetworkSettings::fromEnvironment();
  runtime.makeRoomLink = [] {
    return std::make_shared<platform::room::LoopbackRoomLink>(std::make_shared<platform::room::LoopbackRoom>());
  };
  // One link for every network room the player joins: its connections
  // share the link's queue. The call's camera, microphone and screen share
  // travel through it, from the devices present (their synthetic twins
  // otherwise).
  platform::room::NetworkRoomLinkOptions linkOptions;
  linkOptions.media = std::make_shared<codecs::CodecCallMediaEngine>();
  auto networkLink = std::make_shared<platform::room::NetworkRoomLink>(std::move(linkOptions));
  runtime.makeRoom = [networkLink](const std::string& serverURL, const std::string& token) {
    return makeServerRoom(serverURL, token, *networkLink);
  };
  runtime.makeRenderer = []() -> std::shared_ptr<PlayerRenderer> { return GpuPlayerRenderer::create(); };
  runtime.makeAudioPlayer = standardAudioPlayerFactory();
  return runtime;
}

}  // namespace qel::app
