// The view model's audio road per packet, against the decode it cannot avoid:
//
//   ratio audio-ingest: <ns per ingestAudioPacket (Opus 48 kHz stereo, 20 ms:
//                       decoded, routed, metered, written to the speaker
//                       output) ÷ ns per bare libopus decode of the same
//                       packet> (goal <= 2.0)
//
// Printed beside it: how long an AudioPlayer takes to start on the virtual
// device and on PortAudio's default output (where one exists). The view
// model starts its speaker output under the audio state lock, on the
// media-ingress queue when a route change needs another channel count, so a
// slow device open there also holds up video ingest.
#include <opus.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/support/player_model_parts.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "bench_support.hpp"
#include "media/audio_player.hpp"
#include "platform/audio/portaudio_backend.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;

constexpr int kPacketFrames = 960;

// One 20 ms stereo packet of a 440 Hz tone, as the publisher sends it.
std::vector<std::uint8_t> audioPathPacket() {
  int status = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &status);
  std::vector<float> tone(kPacketFrames * 2);
  for (int i = 0; i < kPacketFrames; ++i) {
    const float v = 0.3F * std::sin(2.0F * 3.14159265F * 440.0F * static_cast<float>(i) / 48000.0F);
    tone[2 * i] = v;
    tone[2 * i + 1] = v;
  }
  std::vector<std::uint8_t> packet(4000);
  const auto size = opus_encode_float(encoder, tone.data(), kPacketFrames, packet.data(), 4000);
  opus_encoder_destroy(encoder);
  packet.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return packet;
}

const std::vector<std::uint8_t>& audioPathSharedPacket() {
  static const auto packet = audioPathPacket();
  return packet;
}

void BM_BareOpusDecode(benchmark::State& state) {
  int status = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &status);
  const auto& packet = audioPathSharedPacket();
  std::vector<float> pcm(kPacketFrames * 2);
  for (auto _ : state) {
    const auto frames =
        opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), kPacketFrames, 0);
    benchmark::DoNotOptimize(frames);
    benchmark::DoNotOptimize(pcm.data());
  }
  opus_decoder_destroy(decoder);
}
BENCHMARK(BM_BareOpusDecode)->UseRealTime();

struct AudioPathRig {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  platform::audio::VirtualAudioDevice device{*loop, {.acceptsAnyFormat = true}};
  std::shared_ptr<app::test::PlayerModelParts> model;
  std::optional<platform::Uuid> attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;

  AudioPathRig() {
    auto runtime = app::test::manualPlayerRuntime(loop);
    runtime.makeAudioPlayer = [this](const media::AudioPlayer::Options& options) {
      return media::AudioPlayer::create(options, {loop, &device, nullptr, {}});
    };
    model = app::test::PlayerModelParts::create(runtime, "https://service.test",
                                         std::make_shared<platform::MemoryKeyValueStore>());
    generation = model->session().beginNewPipelineGeneration(attempt);
    model->session().setActiveConnectionAttempt(attempt);
    model->audioRoad().setAudioIdentity(generation, attempt);
    model->audioRoad().state().with([](app::PlayerAudioState& audio) { audio.latestAudioMetadataRevision = 1; });
    model->audioRoad().configureAudioOutput(
        transport::NativePlaybackAudioConfiguration(transport::SMAudioCodec::opus, 48000, 2), std::nullopt, generation,
        attempt, 1, std::nullopt, true);
    loop->runUntilIdle();
  }
  ~AudioPathRig() {
    const auto player = model->audioRoad().state().with([](app::PlayerAudioState& audio) { return audio.audioPlayer; });
    if (player) player->stop();
  }
};

void BM_IngestAudioPacket(benchmark::State& state) {
  AudioPathRig rig;
  const auto& packet = audioPathSharedPacket();
  std::int64_t timestampUs = 0;
  int sinceDrain = 0;
  for (auto _ : state) {
    rig.model->audioRoad().ingestAudioPacket(packet, timestampUs, std::nullopt, rig.generation, rig.attempt);
    timestampUs += 20'000;
    // The device takes the audio in real time; let it, outside the timing.
    if (++sinceDrain == 50) {
      state.PauseTiming();
      rig.loop->advance(1s);
      sinceDrain = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_IngestAudioPacket)->UseRealTime();

// Milliseconds to create and start a stereo player, averaged over `runs`.
template <class Make>
double audioPathStartMs(Make make, int runs) {
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    auto player = make();
    const auto started = player->start();
    const auto end = std::chrono::steady_clock::now();
    if (!started) return -1;
    total += std::chrono::duration<double, std::milli>(end - begin).count();
    player->stop();
  }
  return total / runs;
}

void printAudioPathStartTimes() {
  {
    auto loop = std::make_shared<platform::ManualExecutor>();
    platform::audio::VirtualAudioDevice device(*loop, {.acceptsAnyFormat = true});
    const auto ms = audioPathStartMs([&] { return media::AudioPlayer::create({}, {loop, &device, nullptr, {}}); }, 20);
    std::printf("audio-player-start virtual-device: %.3f ms\n", ms);
  }
  auto backend = platform::audio::PortAudioBackend::create(platform::SystemClocks::instance());
  if (!backend || !(*backend)->defaultOutputDevice()) {
    std::printf("audio-player-start portaudio: not measured: %s\n",
                backend ? "no default output device" : backend.error().c_str());
    return;
  }
  const auto ms = audioPathStartMs(
      [&] {
        return media::AudioPlayer::create({}, {media::AudioPlayer::makeStateQueue(), backend->get(), nullptr, {}});
      },
      5);
  if (ms < 0)
    std::printf("audio-player-start portaudio: not measured: the default output did not start\n");
  else
    std::printf("audio-player-start portaudio: %.3f ms\n", ms);
}

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    qel::bench::printRatio("audio-ingest", reporter.speedup("BM_BareOpusDecode", "BM_IngestAudioPacket"), 3, "<= 2.0");
    printAudioPathStartTimes();
  });
}
