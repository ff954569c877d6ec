#include "codecs/call/call_audio_output.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/audio/audio_engine.hpp"
#include "platform/audio/portaudio_backend.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::codecs {

namespace audio = platform::audio;

namespace {

// Sound held for the device beyond this is dropped: a call plays late sound
// never, rather than drifting ever further behind.
constexpr std::int64_t kMaximumQueuedMilliseconds = 200;
constexpr std::int64_t kPrimingMilliseconds = 60;

class EnginePlayer final : public CallAudioPlayer {
 public:
  EnginePlayer(audio::AudioOutputBackend& backend, platform::RunLoop& controller, audio::AudioFormat format)
      : controller_(controller), format_(format), state_(std::make_shared<State>(backend)) {}

  ~EnginePlayer() override {
    // The engine lives and dies on its controller.
    controller_.post([state = state_] {
      state->node->stop();
      state->engine.stop();
    });
  }

  // Blocks played before the engine runs are refused by the node, and
  // dropped: the call's sound starts when the device does.
  void start() {
    controller_.post([state = state_, format = format_] {
      auto& engine = state->engine;
      auto started = engine.attach(state->node);
      if (started) started = engine.connect(*state->node, format);
      if (started) started = engine.start();
      if (started) started = state->node->play();
      if (!started) platform::logger("qel.codecs.call")->warn("call audio: cannot play: {}", started.error());
    });
  }

  void play(std::span<const float> interleaved) override {
    if (!primed_) {
      // A little silence ahead of the first block absorbs the network's
      // jitter: the device does not run dry between packets.
      primed_ = true;
      const std::vector<float> silence(
          static_cast<std::size_t>(format_.sampleRate * kPrimingMilliseconds / 1000 * format_.channelCount));
      play(silence);
    }
    const auto channels = format_.channelCount;
    const auto frames = static_cast<std::int64_t>(interleaved.size()) / channels;
    if (frames == 0) return;
    const auto limit = static_cast<std::int64_t>(format_.sampleRate) * kMaximumQueuedMilliseconds / 1000;
    if (state_->queuedFrames.load() + frames > limit) return;
    auto buffer = std::make_unique<audio::AudioPcmBuffer>(format_, frames);
    for (std::int64_t c = 0; c < channels; ++c) {
      float* plane = buffer->channelData(c);
      for (std::int64_t f = 0; f < frames; ++f) plane[f] = interleaved[static_cast<std::size_t>(f * channels + c)];
    }
    buffer->setFrameLength(frames);
    state_->queuedFrames += frames;
    controller_.post([state = state_, buffer = std::move(buffer), frames]() mutable {
      const auto scheduled =
          state->node->schedule(std::move(buffer), [weak = std::weak_ptr<State>(state), frames] {
            if (const auto alive = weak.lock()) alive->queuedFrames -= frames;
          });
      if (!scheduled) state->queuedFrames -= frames;
    });
  }

 private:
  struct State {
    explicit State(audio::AudioOutputBackend& backend) : engine(backend) {}
    audio::AudioEngine engine;
    std::shared_ptr<audio::AudioPlayerNode> node = std::make_shared<audio::AudioPlayerNode>();
    std::atomic<std::int64_t> queuedFrames{0};
  };

  platform::RunLoop& controller_;
  const audio::AudioFormat format_;
  const std::shared_ptr<State> state_;
  bool primed_ = false;
};

}  // namespace

EngineCallAudioOutput::EngineCallAudioOutput(audio::AudioOutputBackend& backend, platform::RunLoop& controller)
    : backend_(backend), controller_(controller) {}

std::unique_ptr<CallAudioPlayer> EngineCallAudioOutput::open(int sampleRate, int channels) {
  const auto format = audio::AudioFormat::discrete(sampleRate, channels);
  if (!format) return nullptr;
  auto player = std::make_unique<EnginePlayer>(backend_, controller_, *format);
  player->start();
  return player;
}

std::shared_ptr<CallAudioOutput> systemCallAudioOutput() {
  struct System {
    System() {
      auto speakers = audio::PortAudioBackend::create(platform::SystemClocks::instance());
      if (speakers) {
        backend = std::move(*speakers);
      } else {
        // Without a sound system the call still runs, unheard.
        platform::logger("qel.codecs.call")->info("call audio: {}; playing to no device", speakers.error());
        backend = std::make_unique<audio::VirtualAudioDevice>(controller);
      }
      output = std::make_shared<EngineCallAudioOutput>(*backend, controller);
    }
    platform::SerialQueue controller{"qel.call.audio", "qel-call-audio"};
    std::unique_ptr<audio::AudioOutputBackend> backend;
    std::shared_ptr<EngineCallAudioOutput> output;
  };
  // Lives as long as the process: players may outlast any one room.
  static auto* const system = new System();
  return system->output;
}

}  // namespace qel::codecs
