// The whole sending session on the relay-only set-up over real loopback
// QUIC: the test signal and a sine tone -> the session orchestrator with
// the real H.264 and Opus encoders -> the transport service's stream sender
// -> the local relay -> a relay receiver, where the pictures and the sound
// decode. Every frame is stamped with the relay tier; a relay that comes
// back while the sender still retries brings the relay mode back with one
// keyframe; a relay gone for good takes the session to disconnected, its
// health task escalates and asks the sender to try again, and once the
// relay is back the next try brings the relay mode and one keyframe back.
// On starved cores each frame refused by a sender behind its encoder adds a
// keyframe of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/sine_tone_source.hpp"
#include "capture/test_signal_source.hpp"
#include "platform/runtime/log.hpp"
#include "sender_e2e/orchestrator_relay_rig.hpp"
#include "streamer/real_encoder_frames.hpp"
#include "support/log_capture.hpp"

namespace qel::transport {
namespace session_orchestrator_relay_e2e_test {

using namespace sender_e2e;
using namespace std::chrono_literals;
using test_video_pipeline::realConfig;

constexpr std::int64_t kWidth = 320;
constexpr std::int64_t kHeight = 180;
constexpr std::int64_t kRate = 48'000;

class SessionOrchestratorRelayE2ETest : public OrchestratorRelayRig {
 protected:
  void SetUp() override {
    OrchestratorRelayRig::SetUp();
    wireToSender();
  }

  std::optional<HybridTransportMode> lastMode() {
    const std::lock_guard lock(mutex_);
    if (modes_.empty()) return std::nullopt;
    return modes_.back();
  }
  std::size_t keyframesEncodedSince(std::size_t from) {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(encoded_.begin() + std::ptrdiff_t(from), encoded_.end(), true));
  }
  std::uint64_t slotRefusals() { return orchestrator_->diagnostics()->slotDrops.load(); }

  // A return to the relay asks the encoder for one keyframe. A sender that
  // falls behind its encoder (starved cores) also refuses the delta frame
  // that follows a frame it still holds, and the encoder starts again from
  // a keyframe after each refusal: those come on top, at most one each.
  // `refusalsFrom` is read well before the return, so a refusal whose
  // keyframe lands inside the window is counted too.
  void expectOneKeyframeBesidesRefusals(std::size_t encodedFrom, std::uint64_t refusalsFrom) {
    const auto keyframes = keyframesEncodedSince(encodedFrom);
    const auto refusals = slotRefusals() - refusalsFrom;
    EXPECT_GE(keyframes, 1U);
    EXPECT_LE(keyframes, 1 + refusals) << refusals << " frames refused by a sender behind its encoder";
  }
  // Whether the viewer received a keyframe sent from encoded frame `from` on.
  bool viewerGotKeyframeSentSince(std::size_t from, std::size_t picturesFrom) {
    const std::lock_guard lock(mutex_);
    return std::any_of(pictures_.begin() + std::ptrdiff_t(picturesFrom), pictures_.end(),
                       [&](const ReceivedPicture& picture) {
                         return picture.isKeyframe && std::ranges::any_of(keyframes_, [&](const auto& sent) {
                                  return sent.first >= from && sent.second == picture.data;
                                });
                       });
  }

  test_support::LogCapture log_{platform::logger("qel.services.orchestrator")};
};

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
  // A loud 440 Hz stereo tone, handed out as real time passes.
  const auto tone = std::make_shared<capture::SineToneSource>(
      capture::SineToneSource::Tone{.frequency = 440, .amplitude = 0.5F, .sampleRate = kRate, .channelCount = 2});
  ASSERT_TRUE(orchestrator_->start(source, tone, video, opus));
  ASSERT_TRUE(streaming(description(AudioConfig(SMAudioCodec::opus, 48'000, 2, 16))));
  ASSERT_TRUE(eventually([&] { return modeSeen(HybridTransportMode::quicRelay, 0); }));

  // Pictures and sound arrive through the relay.
  ASSERT_TRUE(eventually([&] { return count(pictures_) >= 15 && count(audio_) >= 25; }));
  const auto refusalsBeforeRestart = slotRefusals();
  EXPECT_EQ(orchestrator_->diagnostics()->transportMode.load(), 2);
  std::vector<Bytes> sound;
  {
    const std::lock_guard lock(mutex_);
    sound = audio_;
  }
  const auto sizes = decodedSizes(receivedPictures());
  EXPECT_GE(sizes.size(), 5U);
  EXPECT_TRUE(std::ranges::all_of(sizes, [](PictureSize size) { return size == PictureSize{kWidth, kHeight}; }));
  EXPECT_GT(opusPeak(sound), 0.25) << "the tone, not silence";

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
  expectOneKeyframeBesidesRefusals(encodedBeforeRestart, refusalsBeforeRestart);
  auto& attempts = orchestrator_->diagnostics()->reconnectAttempts;
  tasks_.advance(5s);
  EXPECT_EQ(attempts.load(), 0U) << "a healthy relay tier";
  EXPECT_EQ(orchestrator_->diagnostics()->transportMode.load(), 2);

  // It goes away for good: once the sender gives it up the mode says so,
  // and every five seconds of the session's clock the health task asks for
  // escalation and, with no tier left, asks the sender to try the relay
  // again, which fails while the relay is down.
  const auto modesBeforeStop = count(modes_);
  const auto refusalsBeforeReturn = slotRefusals();
  dialer_->refusing = true;
  relay_->stop();
  ASSERT_TRUE(eventually([&] { return modeSeen(HybridTransportMode::disconnected, modesBeforeStop); }));
  for (const std::uint64_t check : {1U, 2U}) {
    ASSERT_TRUE(eventually([&] { return sessionTookModes(); }));
    const auto modesBeforeCheck = count(modes_);
    tasks_.advance(5s);
    EXPECT_EQ(attempts.load(), check);
    ASSERT_TRUE(eventually([&] {
      return modeSeen(HybridTransportMode::connecting, modesBeforeCheck) &&
             lastMode() == HybridTransportMode::disconnected;
    })) << "the sender's try after check "
        << check;
  }
  const auto messages = log_.messages();
  EXPECT_EQ(std::ranges::count(messages, std::string("Transport unhealthy, requesting escalation")), 2);

  // The relay comes back, and the viewer with it. Nothing connects by
  // itself; the next check's try brings the relay mode back, with one
  // keyframe, which reaches the viewer.
  dialer_->refusing = false;
  ASSERT_TRUE(relay_->restart().has_value());
  receiver_->disconnect();
  receiver_->connect(relay_->receiverUrl(), kViewerToken, kRoom);
  ASSERT_TRUE(eventually([&] { return receiver_->state() == QUICRelayReceiverState::connected; }));
  EXPECT_EQ(lastMode(), HybridTransportMode::disconnected);
  ASSERT_TRUE(eventually([&] { return sessionTookModes(); }));
  const auto modesBeforeReturn = count(modes_);
  const auto encodedBeforeReturn = count(encoded_);
  const auto picturesBeforeReturn = count(pictures_);
  tasks_.advance(5s);
  EXPECT_EQ(attempts.load(), 3U);
  ASSERT_TRUE(eventually([&] { return modeSeen(HybridTransportMode::quicRelay, modesBeforeReturn); }));
  // The keyframe the return asks for is sent after the mode was recorded;
  // one a refusal asked for while the relay was still away went nowhere.
  const auto encodedAtRelay = encodedWhenModeSeen(HybridTransportMode::quicRelay, modesBeforeReturn);
  ASSERT_TRUE(eventually([&] { return viewerGotKeyframeSentSince(encodedAtRelay, picturesBeforeReturn); }))
      << "the keyframe reaches the viewer";
  const auto encodedAtSecondReturn = count(encoded_);
  ASSERT_TRUE(eventually([&] { return count(encoded_) >= encodedAtSecondReturn + 10; }));
  expectOneKeyframeBesidesRefusals(encodedBeforeReturn, refusalsBeforeReturn);
  tasks_.advance(5s);
  EXPECT_EQ(attempts.load(), 3U) << "healthy again";
  EXPECT_EQ(orchestrator_->diagnostics()->transportMode.load(), 2);
}

}  // namespace session_orchestrator_relay_e2e_test
}  // namespace qel::transport
