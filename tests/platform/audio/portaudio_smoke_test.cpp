// One second of silence on the machine's default output through PortAudio,
// printing the latency and drift the engine measured. Skips where the
// machine has no output device.
#include <gtest/gtest.h>

#include <thread>

#include "platform/audio/audio_engine.hpp"
#include "platform/audio/portaudio_backend.hpp"

namespace qel::platform::audio {
namespace {

TEST(PortAudioSmoke, PlaysOneSecondOfSilenceOnTheDefaultOutput) {
  auto backend = PortAudioBackend::create(SystemClocks::instance());
  if (!backend) GTEST_SKIP() << "PortAudio did not initialise: " << backend.error();
  const auto device = (*backend)->defaultOutputDevice();
  if (!device) GTEST_SKIP() << "no output device on this machine";

  AudioEngine engine(**backend);
  auto node = std::make_shared<AudioPlayerNode>();
  const auto format = *AudioFormat::standard(48000, *AudioChannelLayoutDescriptor::fromTag(AudioLayoutTag::stereo));
  ASSERT_TRUE(engine.attach(node));
  ASSERT_TRUE(engine.connect(*node, format));
  if (auto started = engine.start(); !started) GTEST_SKIP() << "the default output did not start: " << started.error();
  ASSERT_TRUE(node->play());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto timing = engine.timing();
  engine.stop();
  ASSERT_TRUE(timing) << "no callback within a second";
  std::printf("output %s: latency %.2f ms, drift %.1f ppm, device %.0f Hz x %lld%s\n", device->uid.c_str(),
              std::chrono::duration<double, std::milli>(timing->outputLatency).count(), timing->driftPpm,
              timing->deviceRate, static_cast<long long>(timing->deviceChannels),
              (*backend)->watchesDefaultOutput() ? ", default output watched" : "");
}

}  // namespace
}  // namespace qel::platform::audio
