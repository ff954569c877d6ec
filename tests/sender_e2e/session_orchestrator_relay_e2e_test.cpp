// The whole sending session on the relay-only set-up over real loopback
// QUIC: the test signal and a sine tone -> the session orchestrator with
// the real H.264 and Opus encoders -> the transport service's stream sender
// -> the local relay -> a relay receiver, where the pictures and the sound
// decode. Every frame is stamped with the relay tier; the relay going away
// takes the session to disconnected and its health task escalates; the
// relay's return brings the relay mode back with one keyframe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture/test_signal_source.hpp"
#include "codecs/opus_decoder_wrapper.hpp"
#include "codecs/video_decoder.hpp"
#include "core/shared_bytes.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "sender_e2e/orchestrator_relay_rig.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "transport/relay/quic_relay_dialer.hpp"
#include "services/streamer/transport_service.hpp"
#include "streamer/real_encoder_frames.hpp"
#include "support/log_capture.hpp"

namespace qel::transport {
namespace session_orchestrator_relay_e2e_test {

using namespace sender_e2e;
using namespace std::chrono_literals;
using services::SessionOrchestrator;
using services::TransportService;
using test_video_pipeline::realConfig;

constexpr std::int64_t kWidth = 320;
constexpr std::int64_t kHeight = 180;
constexpr std::int64_t kRate = 48'000;
constexpr std::int64_t kBlock = 480;  // 10 ms

// A 440 Hz stereo tone handed out in 10 ms blocks as real time passes: a
// capture card gives no more sound than it has heard.
class SineSource final : public core::AudioSource {
 public:
  std::string name() const override { return "sine"; }
  std::expected<void, core::SourceError> start() override {
    const std::lock_guard lock(mutex_);
    started_ = std::chrono::steady_clock::now();
    blocks_ = 0;
    return {};
  }
  void stop() override {}
  std::optional<core::CapturedAudioSamples> nextSamples() override {
    const std::lock_guard lock(mutex_);
    if (std::chrono::steady_clock::now() - started_ < blocks_ * 10ms) return std::nullopt;
    auto tone = capture::TestSignalSource::sineTone(kBlock * (blocks_ + 1), kRate, 2, 440, 0.5F);
    // Only the block's own samples, so the phase runs on across blocks.
    tone.erase(tone.begin(), tone.begin() + static_cast<std::ptrdiff_t>(kBlock * blocks_ * 2 * sizeof(float)));
    core::CapturedAudioSamples samples;
    samples.data = core::makeSharedBytes(std::move(tone));
    samples.sampleRate = kRate;
    samples.channelCount = 2;
    samples.timestamp = platform::MediaTime(kBlock * blocks_, static_cast<std::int32_t>(kRate));
    ++blocks_;
    return samples;
  }
  std::int64_t sampleRate() const override { return kRate; }
  std::int64_t channelCount() const override { return 2; }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point started_;
  std::int64_t blocks_ = 0;  // mutex_
};

// Decodes the received pictures from their first keyframe on, as a viewer
// joining the stream would.
void expectPicturesDecode(const std::vector<ReceivedPicture>& pictures) {
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  std::size_t decoded = 0;
  bool synced = false;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    synced = synced || pictures[i].isKeyframe;
    if (!synced) continue;
    auto promise = std::make_shared<std::promise<codecs::VideoDecoder::Result>>();
    auto answer = promise->get_future();
    decoder->decode(codecs::DecoderInputFrame{.data = core::makeSharedBytes(pictures[i].data),
                                              .isKeyframe = pictures[i].isKeyframe,
                                              .codec = codecs::DecoderCodec::h264,
                                              .timestamp = platform::MediaTime(static_cast<std::int64_t>(i), 25),
                                              .frameNumber = i},
                    {}, [promise](codecs::VideoDecoder::Result result) { promise->set_value(std::move(result)); });
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << i;
    const auto picture = answer.get();
    ASSERT_TRUE(picture.has_value()) << "frame " << i;
    ASSERT_NE(*picture, nullptr) << i;
    EXPECT_EQ((*picture)->width(), kWidth);
    EXPECT_EQ((*picture)->height(), kHeight);
    ++decoded;
  }
  EXPECT_GE(decoded, 5U);
}

void expectSoundDecodes(const std::vector<Bytes>& packets) {
  auto decoder = codecs::OpusDecoderWrapper::create(kRate, 2, std::nullopt);
  ASSERT_TRUE(decoder.has_value());
  double peak = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    core::EncodedAudio packet;
    packet.audioData = core::makeSharedBytes(packets[i]);
    packet.format = core::AudioFormat::opus;
    packet.sampleRate = kRate;
    packet.channelCount = 2;
    packet.frameNumber = i;
    const auto decoded = (*decoder)->decode(packet);
    ASSERT_TRUE(decoded.has_value()) << "packet " << i;
    const auto& bytes = *decoded->audioData;
    const auto* samples = reinterpret_cast<const float*>(bytes.data());
    for (std::size_t s = 0; s < bytes.size() / sizeof(float); ++s) peak = std::max(peak, std::abs(double(samples[s])));
  }
  EXPECT_GT(peak, 0.25) << "the tone, not silence";
}

using SessionOrchestratorRelayE2ETest = OrchestratorRelayRig;

TEST_F(SessionOrchestratorRelayE2ETest, MediaArrivesStampedForTheRelayAndTheRelaysLossAndReturnAreFollowed) {
  auto video = realConfig(core::VideoCodec::h264, core::ChromaSubsampling::yuv420, core::BitDepth::bit8, kWidth,
                          kHeight, 2'000'000);
  video.keyframeInterval = 100'000;  // every keyframe in this run is one the session asked for
  auto source =
      std::make_shared<capture::TestSignalSource>(capture::TestSignalPattern::smpteBars, kWidth, kHeight, 25.0, video);
  const core::AudioEncodingSettings opus{.format = core::AudioFormat::opus,
                                         .channelLayout = core::AudioChannelLayout::stereo,
                                         .sampleRate = kRate,
                                         .bitrate = 128'000,
                                         .quality = 0.8};
  ASSERT_TRUE(orchestrator_->start(source, std::make_shared<SineSource>(), video, opus));
  ASSERT_TRUE(streaming(description(AudioConfig(SMAudioCodec::opus, 48'000, 2, 16))));
  ASSERT_TRUE(eventually([&] { return modeSeen(HybridTransportMode::quicRelay, 0); }));

  // Pictures and sound arrive through the relay.
  ASSERT_TRUE(eventually([&] { return count(pictures_) >= 15 && count(audio_) >= 25; }));
  EXPECT_EQ(orchestrator_->diagnostics()->transportMode.load(), 2);
  std::vector<ReceivedPicture> pictures;
  std::vector<Bytes> sound;
  {
    const std::lock_guard lock(mutex_);
    pictures = pictures_;
    sound = audio_;
  }
  expectPicturesDecode(pictures);
  expectSoundDecodes(sound);

  // The relay goes away and comes back while the sender still tries it:
  // relay mode again, announced, and the encoder asked for one keyframe.
  const auto modesBeforeRestart = count(modes_);
  const auto encodedBeforeRestart = count(encoded_);
  relay_->stop();
  ASSERT_TRUE(eventually([&] { return !sender_->transport()->isMediaPathConnected(); }));
  ASSERT_TRUE(relay_->restart().has_value());
  ASSERT_TRUE(eventually([&] { return modeSeen(HybridTransportMode::quicRelay, modesBeforeRestart); }));
  const auto encodedAtReturn = count(encoded_);
  ASSERT_TRUE(eventually([&] { return count(encoded_) >= encodedAtReturn + 10; }));
  {
    const std::lock_guard lock(mutex_);
    std::size_t keyframes = 0;
    for (std::size_t i = encodedBeforeRestart; i < encoded_.size(); ++i) keyframes += encoded_[i] ? 1 : 0;
    EXPECT_EQ(keyframes, 1U);
  }
  auto& attempts = orchestrator_->diagnostics()->reconnectAttempts;
  tasks_.advance(5s);
  EXPECT_EQ(attempts.load(), 0U) << "a healthy relay tier";
  EXPECT_EQ(orchestrator_->diagnostics()->transportMode.load(), 2);

  // It goes away for good: once the sender gives it up the mode says so,
  // and every five seconds of the session's clock the health task asks for
  // escalation.
  const auto modesBeforeStop = count(modes_);
  dialer_->refusing = true;
  relay_->stop();
  ASSERT_TRUE(eventually([&] { return modeSeen(HybridTransportMode::disconnected, modesBeforeStop); }));
  tasks_.advance(5s);
  EXPECT_EQ(attempts.load(), 1U);
  tasks_.advance(5s);
  EXPECT_EQ(attempts.load(), 2U);
  const auto messages = log_.messages();
  EXPECT_EQ(std::ranges::count(messages, std::string("Transport unhealthy, requesting escalation")), 2);
}

}  // namespace session_orchestrator_relay_e2e_test
}  // namespace qel::transport
