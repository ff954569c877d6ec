// A publisher that changes its audio format under the same stream id, on
// virtual time: a relay receiver on a scripted relay, wired to a view model
// as the join wires it, real Opus and AAC packets, and the speaker output on
// the virtual audio device. The sender numbers the new decoder's packets
// from 0 again; the sound goes on in the new format.
#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/support/idle_display_link.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app/session/player_session.hpp"
#include "app_test_support.hpp"
#include "codecs/aac_encoder_wrapper.hpp"
#include "core/audio_encoding_settings.hpp"
#include "media/audio_player.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/data/base64.hpp"
#include "platform/media/media_time.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/receivers/relay/receiver_fixture.hpp"
#include "transport/wire/transport_audio_packet.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using transport::AudioConfig;
using transport::SMAudioCodec;

// A tone of `frames` frames in `channels` interleaved channels.
std::vector<float> formatChangeTone(std::int64_t frames, std::int64_t channels) {
  std::vector<float> tone(static_cast<std::size_t>(frames * channels));
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25F * std::sin(static_cast<float>(i / channels) * 0.05F);
  return tone;
}

// Packets of one audio format, the way the sender makes them.
struct FormatChangeEncoding {
  AudioConfig config;
  std::function<std::vector<std::vector<std::uint8_t>>(int count)> packets;
  std::uint64_t packetMicroseconds = 20'000;
};

FormatChangeEncoding opusEncoding(std::int64_t rate, std::int64_t channels) {
  return {AudioConfig(SMAudioCodec::opus, rate, channels, 16),
          [rate, channels](int count) {
            int status = 0;
            OpusEncoder* encoder =
                opus_encoder_create(static_cast<int>(rate), static_cast<int>(channels), OPUS_APPLICATION_AUDIO, &status);
            EXPECT_EQ(status, OPUS_OK);
            const auto frames = rate / 50;
            const auto tone = formatChangeTone(frames, channels);
            std::vector<std::vector<std::uint8_t>> packets;
            std::vector<std::uint8_t> encoded(4000);
            for (int k = 0; k < count && encoder; ++k) {
              const auto size = opus_encode_float(encoder, tone.data(), static_cast<int>(frames), encoded.data(),
                                                  static_cast<opus_int32>(encoded.size()));
              EXPECT_GT(size, 0);
              packets.emplace_back(encoded.begin(), encoded.begin() + std::max(size, 0));
            }
            if (encoder) opus_encoder_destroy(encoder);
            return packets;
          }};
}

FormatChangeEncoding aacEncoding(std::int64_t rate) {
  auto made = codecs::AACEncoderWrapper::create(
      core::AudioEncodingSettings{core::AudioFormat::aac, core::AudioChannelLayout::stereo, rate, 128'000, 0});
  EXPECT_TRUE(made.has_value());
  std::shared_ptr<codecs::AACEncoderWrapper> encoder = made ? std::move(*made) : nullptr;
  AudioConfig config(SMAudioCodec::aac, rate, 2, 16);
  if (encoder) config.aacAudioSpecificConfigBase64 = platform::base64Encode(encoder->audioSpecificConfig());
  return {config,
          [encoder, rate](int count) {
            std::vector<std::vector<std::uint8_t>> packets;
            const auto tone = formatChangeTone(1024, 2);
            for (int chunk = 0; encoder && static_cast<int>(packets.size()) < count && chunk < count + 8; ++chunk) {
              auto unit = encoder->encodeChunk(tone, platform::MediaTime(chunk * 1024, static_cast<std::int32_t>(rate)));
              EXPECT_TRUE(unit.has_value());
              if (unit && *unit) packets.emplace_back(unit->value().audioData->begin(), unit->value().audioData->end());
            }
            return packets;
          },
          static_cast<std::uint64_t>(1024.0 * 1e6 / static_cast<double>(rate))};
}

class AudioFormatChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tone is 0.25 at its peak; silence and a format read as another
    // (nothing decodes) stay far below that.
    device.setCaptureSink([this](const platform::audio::VirtualAudioDevice::Block& block) {
      for (std::int64_t i = 0; i < block.frames * block.channels; ++i) {
        if (std::fabs(block.samples[i]) > 0.1F) {
          soundSecondsPerFrame = block.secondsPerFrame;
          ++soundBlocks;
          return;
        }
      }
    });
    auto runtime = rig.runtime();
    runtime.makeAudioPlayer = [this](const media::AudioPlayer::Options& options) {
      speakers.push_back({options.sampleRate, options.channelCount});
      return media::AudioPlayer::create(options, {rig.loop, &device, nullptr, {}});
    };
    model = test::PlayerModelParts::create(std::move(runtime), "https://service.test", rig.injectedDefaults);
    pipeline = std::make_unique<test::PlaybackPipelineFixture>(model);
    pipeline->start(attempt, std::make_shared<test::IdleDisplayLink>());
    model->session().setActiveConnectionAttempt(attempt);

    transport::QUICRelayReceiverServices services;
    services.mainLoop = rig.loop.get();
    services.networkLoop = std::shared_ptr<platform::RunLoop>(rig.loop.get(), [](platform::RunLoop*) {});
    services.dialer = dialer;
    services.relayV2Switch = false;
    services.unitDraw = [] { return 0.5; };
    services.makePathMonitor = [] { return nullptr; };
    services.makeNativeAdapter = [](transport::NativeRelayQueuePolicy) { return nullptr; };
    services.environment = transport::Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
    receiver = std::make_shared<transport::QUICRelayReceiver>(
        transport::QUICRelayReceiverConfiguration{.backend = transport::QUICRelayReceiverBackend::orderedStream},
        std::move(services));
    pipeline->wireRelayReceiver(receiver);
    receiver->connect("https://127.0.0.1:4443", "viewer-token", "room-1");
    rig.loop->advance(100ms);
    ASSERT_EQ(receiver->state(), transport::QUICRelayReceiverState::connected);
  }
  void TearDown() override {
    receiver->disconnect();
    rig.loop->runUntilIdle();
    const auto player = model->audioRoad().state().with([](PlayerAudioState& audio) { return audio.audioPlayer; });
    if (player) player->stop();
    pipeline.reset();
    receiver.reset();
    rig.loop->runUntilIdle();
  }

  void describe(const AudioConfig& audio, std::uint64_t revision) {
    transport::StreamMetadata metadata;
    metadata.streamId = "programme-1";
    metadata.revision = revision;
    metadata.video.codec = transport::SMVideoCodec::h264;
    metadata.video.width = 1280;
    metadata.video.height = 720;
    metadata.video.frameRateNumerator = 25;
    metadata.video.frameRate = 25;
    metadata.video.bitrate = 4'000'000;
    metadata.audio = audio;
    relay.sendV1(transport::receivertest::sidebandRecord(1, metadata.encodedText().value()));
    rig.loop->advance(10ms);
  }

  // `count` packets of `encoding`, numbered from 0, one per packet duration.
  void play(const FormatChangeEncoding& encoding, int count) {
    const auto packets = encoding.packets(count);
    ASSERT_EQ(static_cast<int>(packets.size()), count);
    for (std::uint32_t sequence = 0; sequence < packets.size(); ++sequence) {
      relay.sendV1(*transport::TransportAudioPacket::encode(sequence, sequence * encoding.packetMicroseconds,
                                                            packets[sequence]));
      rig.loop->advance(std::chrono::microseconds(encoding.packetMicroseconds));
    }
  }

  struct Speaker {
    std::int64_t sampleRate;
    std::int64_t channels;
    friend bool operator==(const Speaker&, const Speaker&) = default;
  };

  test::ViewModelRig rig;
  platform::audio::VirtualAudioDevice device{*rig.loop, {.channels = 8, .acceptsAnyFormat = true}};
  std::vector<Speaker> speakers;
  // Blocks the device played with sound in them, and the rate of the last.
  int soundBlocks = 0;
  double soundSecondsPerFrame = 0;
  transport::testing::ScriptedRelay relay;
  std::shared_ptr<transport::testing::MemorySubscriberDialer> dialer =
      std::make_shared<transport::testing::MemorySubscriberDialer>(*rig.loop, relay);
  std::shared_ptr<test::PlayerModelParts> model;
  std::unique_ptr<test::PlaybackPipelineFixture> pipeline;
  std::shared_ptr<transport::QUICRelayReceiver> receiver;
  std::optional<platform::Uuid> attempt = platform::Uuid::generate();
};

TEST_F(AudioFormatChangeTest, SoundGoesOnInEachNewFormatUnderTheSameStreamId) {
  struct Case {
    const char* name;
    FormatChangeEncoding encoding;
    Speaker speaker;
  };
  const std::vector<Case> cases{
      {"Opus at 48 kHz in stereo", opusEncoding(48'000, 2), {48'000, 2}},
      {"another sample rate and channel count", opusEncoding(24'000, 1), {24'000, 1}},
      {"Opus to AAC", aacEncoding(44'100), {44'100, 2}},
  };
  std::uint64_t revision = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    describe(c.encoding.config, ++revision);
    soundBlocks = 0;
    // Each format runs shorter than the one before: its numbering, started
    // again from 0, never reaches where the previous one ended.
    play(c.encoding, 60 - static_cast<int>(revision) * 10);
    rig.loop->advance(500ms);
    ASSERT_FALSE(speakers.empty());
    EXPECT_EQ(speakers.back(), c.speaker);
    EXPECT_GT(soundBlocks, 0) << "no sound in the new format";
    EXPECT_NEAR(soundSecondsPerFrame, 1.0 / static_cast<double>(c.speaker.sampleRate), 1e-9);
  }
}

}  // namespace
}  // namespace qel::app
