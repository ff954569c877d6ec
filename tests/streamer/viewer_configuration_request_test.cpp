// Viewers' codec requests and the queueing of viewer-driven configurations.
#include "services/streamer/viewer_configuration_request.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime/log.hpp"

namespace qel::services {
namespace viewer_request_test {

using core::BitDepth;
using core::ChromaSubsampling;
using core::VideoCodec;
using core::VideoEncoderConfig;

// The starting point for these tests: hevc 4:4:4 10-bit at 40 Mbit/s. The average bitrate gain and
// cap are not set here; the queueing test sets them on its own copy.
VideoEncoderConfig runningHevc444() {
  VideoEncoderConfig config;
  config.codec = VideoCodec::hevc;
  config.chromaSubsampling = ChromaSubsampling::yuv444;
  config.bitDepth = BitDepth::bit10;
  config.width = 1280;
  config.height = 720;
  config.frameRate = 50;
  config.bitrate = 40'000'000;
  config.keyframeInterval = 100;
  config.maxPendingFrames = 2;
  config.rateControl = core::RateControl::vbr;
  return config;
}

// Collects the updates the channel hands to the callback, in that order, so a caller can check how
// many there were as well as what they held.
std::vector<core::EncoderUpdate> drained(core::EncoderUpdateChannel& channel) {
  std::vector<core::EncoderUpdate> updates;
  channel.drain([&](const core::EncoderUpdate& update) { updates.push_back(update); });
  return updates;
}

TEST(ViewerConfigurationRequest, CodecRequestsAreNormalisedAndCheckedCodecFirst) {
  struct Case {
    const char* codec;
    const char* chroma;
    std::int64_t depth;
    std::string outcome;
  };
  // An accepted request may come out changed: hevc 4:2:2 or 4:4:4 asked for at 8 bits becomes
  // 10-bit, and h264 becomes 4:2:0 8-bit. The av1 row has a bad chroma too, yet expects the codec
  // error, which pins the order of the checks. Depth 0 is refused even for h264, whose result
  // would be 8-bit anyway.
  const std::vector<Case> cases{
      {"H265", "422", 8, "Applying viewer codec request: hevc yuv422 10-bit"},
      {"HEVC", "444", 8, "Applying viewer codec request: hevc yuv444 10-bit"},
      {"hevc", "420", 8, "Applying viewer codec request: hevc yuv420 8-bit"},
      {"h264", "444", 10, "Applying viewer codec request: h264 yuv420 8-bit"},
      {"hevc", "4:2:2", 10, "unknown requested chroma"},
      {"av1", "4:2:2", 10, "unknown requested codec"},
      {"hevc", "420", 12, "requested depth must be 8 or 10"},
      {"h264", "420", 0, "requested depth must be 8 or 10"},
  };
  for (const auto& c : cases) {
    // The base is 4:4:4 10-bit, so a 4:2:0 8-bit outcome can only come from the request, not from
    // a format left as it was.
    const auto requested = viewerRequestedConfiguration(runningHevc444(), c.codec, c.chroma, c.depth, false);
    // Success and failure are folded into one string, so a single column of the table covers both.
    const auto outcome = requested ? viewerCodecRequestLogLine(*requested) : requested.error().text;
    EXPECT_EQ(outcome, c.outcome) << c.codec << " " << c.chroma << " " << c.depth;
    if (requested) {
      EXPECT_EQ(requested->bitrate, 40'000'000);  // only the format changes
    }
  }
}

TEST(ViewerConfigurationRequest, ARequestStaysBoundedByWhatEveryViewerDecodes) {
  const auto requested = viewerRequestedConfiguration(runningHevc444(), "hevc", "444", 10, false);
  ASSERT_TRUE(requested.has_value());
  // With no capability record there is nothing to adapt to, and the request must come back equal
  // in every compared field.
  EXPECT_EQ(adaptRequestedConfiguration(*requested, std::nullopt, false), *requested);

  // Neither entry is a 4:4:4 one, so the request has to step down. It must stop at 4:2:2 10-bit
  // rather than fall to 4:2:0.
  const ViewerCapabilityRecord record{{"hevcRext422", "hardware"}, {"hevcMain", "software"}};
  const auto adapted = adaptRequestedConfiguration(*requested, record, false);
  ASSERT_TRUE(adapted.has_value());
  EXPECT_EQ(formatDescription(*adapted), "hevc 4:2:2 10-bit");

  // The same record adapted this request a moment ago, so the zero frame rate is the only thing
  // that can make it fail.
  auto broken = *requested;
  broken.frameRate = 0;
  EXPECT_FALSE(adaptRequestedConfiguration(broken, record, false).has_value());
}

TEST(ViewerConfigurationRequest, TheReasonNamesAnAdaptation) {
  const auto requested = runningHevc444();
  // The two configurations differ in chroma alone, which must be enough to count as an adaptation.
  auto adapted = requested;
  adapted.chromaSubsampling = ChromaSubsampling::yuv422;
  const std::optional<std::string> codecRequest = "Viewer codec request";
  EXPECT_EQ(viewerConfigurationReason(requested, requested, codecRequest), codecRequest);
  EXPECT_EQ(viewerConfigurationReason(requested, requested, std::nullopt), std::nullopt);
  EXPECT_EQ(viewerConfigurationReason(requested, adapted, codecRequest),
            "Viewer codec request; Viewer compatibility adaptation");
  EXPECT_EQ(viewerConfigurationReason(requested, adapted, std::nullopt), "Viewer compatibility adaptation");
}

TEST(ViewerConfigurationRequest, QueueingUsesTheEncodersBitrateAndFitsTheAverageFields) {
  struct Case {
    const char* name;
    VideoCodec codec;
    ChromaSubsampling chroma;
    BitDepth depth;
    bool running;
    std::optional<std::int64_t> lastEncoderBitrate;
    // Doubles as the switch for the checks below: when empty, the call must return nothing and the
    // channel must stay empty.
    std::optional<std::int64_t> queuedBitrate;  // none: nothing queued
    std::optional<std::int64_t> queuedAverageCap;
    bool keepsGain;
  };
  // The queued cap of 30'000'000 is the lowest of three limits: 50 million configured, 100 million
  // for the room and 30 million from the receiver. An encoder bitrate of 0 counts as none, so the
  // configured 40'000'000 is used, as when no value has arrived.
  const std::vector<Case> cases{
      {"not running: only the cap is stored", VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit10, false,
       12'000'000, std::nullopt, std::nullopt, false},
      {"the encoder's bitrate wins", VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit10, true, 12'000'000,
       12'000'000, 30'000'000, true},
      {"no encoder bitrate yet", VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit10, true, std::nullopt,
       40'000'000, 30'000'000, true},
      {"an encoder bitrate of 0", VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit10, true, 0, 40'000'000,
       30'000'000, true},
      {"4:2:2 takes no gain", VideoCodec::hevc, ChromaSubsampling::yuv422, BitDepth::bit10, true, 12'000'000,
       12'000'000, std::nullopt, false},
      {"H.264 takes no gain", VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8, true, 12'000'000, 12'000'000,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto requested = runningHevc444();
    // Set before the copy to adapted, so both carry the gain and cap. Where the queued
    // configuration lacks them, the queueing removed them.
    requested.averageBitrateGain = 1.5;
    requested.averageBitrateCap = 50'000'000;
    auto adapted = requested;
    adapted.codec = c.codec;
    adapted.chromaSubsampling = c.chroma;
    adapted.bitDepth = c.depth;

    // The room allows 100 Mbit/s through the relay; a viewer asked for 30.
    core::EncoderUpdateChannel channel;
    // Channel and policy are made anew for each case, so an update left by one case cannot be
    // counted in the next.
    const SessionBitratePolicy policy(core::MediaPolicy::BitrateCeilings{std::nullopt, 100'000'000}, channel,
                                      platform::logger("qel.services.orchestrator"));
    SessionBitratePolicy::State state;
    state.lastEncoderBitrateBps = c.lastEncoderBitrate;
    state.receiverBitrateCeilingBps = 30'000'000;
    const auto queued = queueViewerConfiguration(policy, state, requested, adapted, c.running, channel);

    // Checked before the split because it holds for a stopped encoder too. The stored value is the
    // configured 50'000'000, not the 30'000'000 that limits the queued one.
    EXPECT_EQ(state.configuredAverageBitrateCap, 50'000'000) << c.name;
    const auto updates = drained(channel);
    if (!c.queuedBitrate) {
      EXPECT_FALSE(queued.has_value()) << c.name;
      EXPECT_TRUE(updates.empty()) << c.name;
      continue;
    }
    // An assertion rather than an expectation, since the lines below dereference queued and read
    // the first update. A failure here ends the whole test, so later cases do not run.
    ASSERT_TRUE(queued.has_value()) << c.name;
    ASSERT_EQ(updates.size(), 1u) << c.name;
    // Ties the returned configuration to the one in the channel, so the field checks that follow
    // on queued speak for both.
    EXPECT_EQ(updates.front(), core::EncoderUpdate::configure(*queued)) << c.name;
    EXPECT_EQ(queued->bitrate, *c.queuedBitrate) << c.name;
    EXPECT_EQ(queued->averageBitrateCap, c.queuedAverageCap) << c.name;
    EXPECT_EQ(queued->averageBitrateGain.has_value(), c.keepsGain) << c.name;
    EXPECT_EQ(queued->codec, c.codec) << c.name;
  }
}

}  // namespace viewer_request_test
}  // namespace qel::services
