// End to end in one process: the system audio source on the test's own
// PulseAudio server feeds the audio pipeline as stereo Opus; decoding its
// units gives back the 997 Hz tone played into the default output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/system_audio_source.hpp"
#include "codecs/opus_decoder_wrapper.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "streamer_audio_fakes.hpp"
#include "support/pulse_test_server.hpp"
#include "support/pulse_tone.hpp"

namespace qel::services {
namespace {

TEST(SystemAudioThroughOpus, ThePlayedToneComesBack) {
  const auto* server = test::PulseTestServer::shared();
  if (!server) GTEST_SKIP() << test::PulseTestServer::skipReason();
  ASSERT_TRUE(test::sharedOutputTone(server->serverString()));
  const auto backend = platform::audio::makePulseCaptureBackend(server->serverString());
  const auto source = std::make_shared<capture::SystemAudioSource>(48000, 2, backend);

  const core::AudioEncodingSettings settings{core::AudioFormat::opus, core::AudioChannelLayout::stereo, 48000, 128000,
                                             0.8};
  const auto pipeline = AudioPipeline::create(settings, std::make_shared<core::SessionDiagnostics>(), false);
  std::mutex unitsLock;
  std::vector<core::EncodedAudio> units;
  pipeline->setEncodedCallback([&](const core::EncodedAudio& unit) {
    std::lock_guard guard(unitsLock);
    units.push_back(unit);
  });
  ASSERT_TRUE(pipeline->start(source).has_value());
  // About a second of 20 ms units.
  const bool enough = test_audio::eventually(
      [&] {
        std::lock_guard guard(unitsLock);
        return units.size() >= 60;
      },
      std::chrono::seconds(15));
  pipeline->stop();
  ASSERT_TRUE(pipeline->waitUntilIdle(std::chrono::seconds(15)));
  ASSERT_TRUE(enough);

  const auto head = pipeline->opusHead();
  auto decoder = codecs::OpusDecoderWrapper::create(
      48000, 2, head ? std::optional<std::span<const std::uint8_t>>(*head) : std::nullopt);
  ASSERT_TRUE(decoder);
  // The left channel, unit after unit (20 ms each).
  std::vector<float> left;
  std::size_t unitCount = 0;
  std::lock_guard guard(unitsLock);
  // The first quarter second settles the capture and the codec.
  for (std::size_t i = 12; i < units.size(); ++i) {
    const auto decoded = (*decoder)->decode(units[i]);
    ASSERT_TRUE(decoded);
    const auto bytes = core::bytesOf(decoded->audioData);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    ++unitCount;
    for (std::size_t k = 0; k + 1 < samples.size(); k += 2) left.push_back(samples[k]);
  }
  ASSERT_GE(unitCount, 40u);
  const auto tone = test::readTone(left);
  EXPECT_GT(tone.purity, 100);
  // Played at peak 0.5: Opus at 128 kb/s keeps the level within a decibel.
  EXPECT_NEAR(tone.levelDb, 0.0, 1.0);
}

}  // namespace
}  // namespace qel::services
