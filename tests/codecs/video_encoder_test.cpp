/*
 * Checks the encoder's decisions one call at a time, with a scripted session and a hand-moved
 * clock in place of real ones. A test calls make(), then start(), then encode() to submit frames,
 * and answer() to send a coded sample back through the session's callback; the event log records
 * what the encoder reports, in order. The samples come from real sessions, so their parameter sets
 * are genuine even though the session answering with them is not. Frames are told apart by the
 * number the encoder gives them, counted from 1, not by their picture or time, which the fixture
 * keeps the same.
 */
#include "codecs/encoder/video_encoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "fake_compression_session.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "support/log_capture.hpp"
#include "video_encoder_support.hpp"

namespace qel::codecs {
namespace {

using namespace std::chrono_literals;
using core::BitDepth;
using core::ChromaSubsampling;
using core::VideoCodec;
using core::VideoEncoderConfig;
using testing::EncoderEventLog;
using testing::FakeCompressionSession;
using Behaviour = FakeCompressionSession::Behaviour;
using Events = std::vector<std::string>;

// The fake answers only when told to.
Behaviour silentSession() {
  // Frames stay in flight until a test answers them, which is how tests build up a backlog or let
  // an output arrive late.
  return FakeCompressionSession::behaving([](Behaviour& b) { b.answerBeforeReturn = false; });
}

// Coded samples of the default test configuration, and a keyframe of
// another profile and chroma format (H.264 4:4:4).
struct Samples {
  // Index 0 is the forced keyframe and index 1 a delta frame, which SetUp() verifies; index 2
  // serves as a third output in the statistics test.
  std::vector<testing::RecordedOutput> matching = testing::realSessionOutputs(testing::encoderTestConfig(), 4);
  std::vector<testing::RecordedOutput> otherProfile = testing::realSessionOutputs(
      testing::encoderTestConfig(VideoCodec::h264, ChromaSubsampling::yuv444), 1);
};
const Samples& samples() {
  // Built on first use and then shared by all tests of the process, so the real sessions run only
  // once.
  static const Samples made;
  return made;
}

// Members are public: the failure table drives the fixture from its rows.
class VideoEncoderTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The samples are empty if a real session could not be made. Checking here stops the test
    // before it indexes them.
    ASSERT_GE(samples().matching.size(), 2u);
    ASSERT_TRUE(samples().matching[0].keyframe);
    ASSERT_FALSE(samples().matching[1].keyframe);
    ASSERT_EQ(samples().otherProfile.size(), 1u);
  }

  // session_ is filled when the encoder calls the factory, not here, so it must not be used
  // between make() and start(). On a second call it would still point to the earlier session.
  VideoEncoder& make(VideoEncoderConfig config = testing::encoderTestConfig(), Behaviour behaviour = silentSession()) {
    VideoEncoderDependencies dependencies{
        .clocks = &clocks,
        .makeSession = [this, behaviour](std::int32_t, std::int32_t, platform::FourCharCode, platform::FourCharCode,
                                         bool, VTCompressionOutputCallback callback, void* refCon)
            -> std::expected<std::unique_ptr<VideoCompressionSession>, VTSessionError> {
          // The behaviour is captured by copy, so a session made later by reconfigure() acts like
          // the first. The callback and its refCon are kept as the way back into the encoder.
          auto session =
              std::make_unique<FakeCompressionSession>(behaviour, CompressionOutputCallbackRecord{callback, refCon});
          // Follows the newest session. After a reconfiguration session_->frames() starts empty
          // again, while the encoder's frame numbers go on.
          session_ = session.get();
          return session;
        }};
    // The closures are wired before the caller can start the encoder, so no event goes unrecorded.
    encoder_ = std::make_unique<VideoEncoder>(std::move(config), events.dropped(), std::move(dependencies));
    events.wire(*encoder_);
    return *encoder_;
  }

  static PixelBufferRef picture(platform::FourCharCode format = platform::fourCC("420v"), int width = 160,
                                int height = 90) {
    return testing::biPlanarPicture(format, width, height, 0);
  }
  void encode(const PixelBufferRef& frame = picture()) {
    encoder_->encode(frame, platform::MediaTime(0, 60), platform::MediaTime(1, 60));
  }
  // The sample need not belong to the frame it answers: answer(5, matching[0]) makes frame 5 a
  // keyframe. Tests use this to choose what the encoder sees.
  void answer(std::uint64_t frame, const testing::RecordedOutput& output) {
    const auto sample = testing::compressedSample(output);
    session_->answer(frame, noErr, 0, &sample);
  }
  // Starts and lets the first keyframe through.
  void startDelivering() {
    // Needs make() first. It uses up frame 1 and empties the event log, so the caller's next
    // encode() is frame 2 and later event lists start from nothing.
    ASSERT_TRUE(encoder_->start());
    encode();
    answer(session_->frames().back().reference, samples().matching[0]);
    ASSERT_EQ(events.take(), (Events{"applied", "timed key", "key"}));
  }

  // The encoder holds the address of clocks, and its closures point to events. encoder_ is
  // declared last, so it is destroyed first, while both are still alive.
  platform::ManualClocks clocks;
  EncoderEventLog events;
  FakeCompressionSession* session_ = nullptr;  // owned by the encoder
  std::unique_ptr<VideoEncoder> encoder_;
};

// The rules are tried in the order bounds, HDR, gamma, tuple, and only the first failure is
// reported. Rows that break two rules at once pin this order down.
TEST(VideoEncoderValidationTest, FirstFailingRuleDecidesTheText) {
  const std::string bounds = "geometry, cadence and rate limits must be positive and bounded";
  const std::string hdr =
      "PQ/HLG delivery requires HEVC 10-bit; enable an explicit HDR-to-SDR transform for 8-bit/H.264 viewers";
  const std::string gamma = "gamma2.4 has no exact supported encoder VUI; choose BT.709 explicitly";
  const std::string tuple = "unsupported codec/chroma/depth tuple";
  using Change = void (*)(VideoEncoderConfig&);
  struct Case {
    const char* name;
    Change change;
    std::string text;  // empty: valid
  };
  // The upper limits are inclusive: 16384 and 1000 pass, 16385 and 1001 do not. NaN has its own
  // row because every ordered comparison with it is false, so a test such as "rate <= 0 or rate >
  // 1000" would let it through.
  const Case cases[] = {
      {"largest", [](VideoEncoderConfig& c) { c.width = c.height = 16384; c.frameRate = 1000; }, ""},
      {"width 16385", [](VideoEncoderConfig& c) { c.width = 16385; }, bounds},
      {"height 0", [](VideoEncoderConfig& c) { c.height = 0; }, bounds},
      {"rate 0", [](VideoEncoderConfig& c) { c.frameRate = 0; }, bounds},
      {"rate 1001", [](VideoEncoderConfig& c) { c.frameRate = 1001; }, bounds},
      {"rate infinite", [](VideoEncoderConfig& c) { c.frameRate = std::numeric_limits<double>::infinity(); }, bounds},
      {"rate NaN", [](VideoEncoderConfig& c) { c.frameRate = std::nan(""); }, bounds},
      {"bitrate 0", [](VideoEncoderConfig& c) { c.bitrate = 0; }, bounds},
      {"pending 0", [](VideoEncoderConfig& c) { c.maxPendingFrames = 0; }, bounds},
      {"keyframe interval 0", [](VideoEncoderConfig& c) { c.keyframeInterval = 0; }, bounds},
      {"PQ on H.264", [](VideoEncoderConfig& c) { c.transferFunction = core::VTTransferFunction::pq; }, hdr},
      {"HLG on HEVC 8-bit",
       [](VideoEncoderConfig& c) {
         // HEVC alone is not enough for HLG: the depth is still 8 bits here. The next row adds 10
         // bits, with PQ, and passes.
         c.codec = VideoCodec::hevc;
         c.transferFunction = core::VTTransferFunction::hlg;
       },
       hdr},
      {"PQ on HEVC 10-bit",
       [](VideoEncoderConfig& c) {
         c.codec = VideoCodec::hevc;
         c.bitDepth = BitDepth::bit10;
         c.transferFunction = core::VTTransferFunction::pq;
       },
       ""},
      {"gamma 2.4 on HEVC 10-bit",
       [](VideoEncoderConfig& c) {
         c.codec = VideoCodec::hevc;
         c.bitDepth = BitDepth::bit10;
         c.transferFunction = core::VTTransferFunction::gamma24;
       },
       gamma},
      {"gamma 2.4 on H.264", [](VideoEncoderConfig& c) { c.transferFunction = core::VTTransferFunction::gamma24; }, gamma},
      {"gamma 2.6", [](VideoEncoderConfig& c) { c.transferFunction = core::VTTransferFunction::gamma26; }, ""},
      {"HEVC 4:2:2 8-bit",
       [](VideoEncoderConfig& c) {
         // Refused because of the depth; the codec suite encodes HEVC 4:2:2 at 10 bits.
         c.codec = VideoCodec::hevc;
         c.chromaSubsampling = ChromaSubsampling::yuv422;
       },
       tuple},
      {"H.264 4:2:2", [](VideoEncoderConfig& c) { c.chromaSubsampling = ChromaSubsampling::yuv422; }, tuple},
      {"H.264 10-bit", [](VideoEncoderConfig& c) { c.bitDepth = BitDepth::bit10; }, tuple},
      {"bounds before HDR", [](VideoEncoderConfig& c) {
         c.width = 16385;
         c.transferFunction = core::VTTransferFunction::pq;
       }, bounds},
      {"HDR before tuple", [](VideoEncoderConfig& c) {
         // H.264 4:2:2 with PQ breaks both the HDR and the tuple rule, and the HDR text must win.
         c.chromaSubsampling = ChromaSubsampling::yuv422;
         c.transferFunction = core::VTTransferFunction::pq;
       }, hdr},
      {"gamma before tuple", [](VideoEncoderConfig& c) {
         c.chromaSubsampling = ChromaSubsampling::yuv422;
         c.transferFunction = core::VTTransferFunction::gamma24;
       }, gamma},
  };
  for (const auto& c : cases) {
    // A fresh valid configuration for each row, so a failure can only come from that row's change.
    auto config = testing::encoderTestConfig();
    c.change(config);
    const auto result = VideoEncoder::validateConfiguration(config);
    if (c.text.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), VTSessionError::invalidConfiguration(c.text)) << c.name;
    }
  }
  // Ties the published list to the validator: a format listed but refused by the tuple rule would
  // fail here.
  for (const auto& format : VideoEncoder::supportedFormats) {
    auto config = testing::encoderTestConfig(format.codec, format.chroma, format.bitDepth);
    EXPECT_TRUE(VideoEncoder::validateConfiguration(config).has_value());
  }
}

// Each row runs an encoder through one failure, then compares the drop count, the events in order
// and the log lines. A frame stopped before the session gives "dropped" without "loss"; one that
// fails after being handed over gives both, because the coded stream then lacks a frame.
TEST_F(VideoEncoderTest, FailureTable) {
  const auto logger = platform::logger("qel.codecs.encoder");
  const std::string refused = "error: " + VTSessionError::encodingFailed(kVTParameterErr).description();
  struct Case {
    const char* name;
    std::function<void(VideoEncoderTest&)> run;
    std::uint64_t dropped;
    Events events;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"not encoding", [](VideoEncoderTest& t) { t.make(); t.encode(); }, 0, {}, {}},
      {"too many in flight",
       [](VideoEncoderTest& t) {
         ASSERT_TRUE(t.make().start());
         // Frames 1 to 3 fill the cap of 3 and are never answered, so the fourth is turned away
         // without an error or a log line.
         for (int i = 0; i < 4; ++i) t.encode();
       },
       1, {"dropped"}, {}},
      {"processFrame fails",
       [](VideoEncoderTest& t) {
         auto& encoder = t.make();
         // The processing error's message reaches the error closure unchanged, hence "error: no"
         // with no prefix.
         encoder.setProcessFrame([](const PixelBufferRef&, const VideoEncoderConfig&) {
           return std::expected<PixelBufferRef, FrameProcessingError>(std::unexpected(FrameProcessingError{"no"}));
         });
         ASSERT_TRUE(encoder.start());
         t.encode();
       },
       1, {"dropped", "error: no"}, {}},
      {"pixel format differs without a converter",
       [](VideoEncoderTest& t) {
         ASSERT_TRUE(t.make().start());
         // Every frame is counted and reported, but only five are logged. The hex values are the
         // four characters of the format codes: 0x34323066 is "420f" and 0x34323076 is "420v".
         for (int i = 0; i < 300; ++i) t.encode(picture(platform::fourCC("420f")));
       },
       300, Events(300, "dropped"),
       // Frames 1 to 4 and 300.
       std::vector<std::string>(5, "Pixel format mismatch: src=0x34323066 dst=0x34323076 -- frame dropped")},
      {"converter gives the wrong geometry",
       [](VideoEncoderTest& t) {
         auto& encoder = t.make();
         encoder.setPixelFormatConverter([](const PixelBufferRef&, platform::FourCharCode, platform::FourCharCode target) {
           // The format is the one asked for and only the width is wrong, 80 where the session has
           // 160, so a check of the format alone would let it pass.
           return picture(target, 80, 90);
         });
         ASSERT_TRUE(encoder.start());
         // The input must differ from the session's 420v, or there would be nothing to convert.
         t.encode(picture(platform::fourCC("420f")));
       },
       1,
       {"dropped",
        "error: Invalid encoder configuration: frame conversion did not produce the requested geometry/pixel format"},
       {}},
      {"session refuses the frame",
       [](VideoEncoderTest& t) {
         ASSERT_TRUE(t.make(testing::encoderTestConfig(), FakeCompressionSession::behaving([](Behaviour& b) {
                              b.encodeStatus = kVTParameterErr;
                            })).start());
         // A refused frame must give its place in flight back. If it did not, the cap of 3 would
         // be reached and later frames would give "dropped" alone, without the loss and the error.
         for (int i = 0; i < 300; ++i) t.encode();
       },
       300,
       [&] {
         Events expected;
         for (int i = 0; i < 300; ++i) expected.insert(expected.end(), {"dropped", "loss", refused});
         return expected;
       }(),
       [] {
         std::vector<std::string> lines;
         // Frames 10 to 299 are refused and reported as events like the others, but leave no log
         // line.
         for (int frame : {1, 2, 3, 4, 5, 6, 7, 8, 9, 300}) {
           lines.push_back("EncodeFrame failed: status=-12902 frame=" + std::to_string(frame));
         }
         return lines;
       }()},
      {"session drops the frame at submission",
       [](VideoEncoderTest& t) {
         ASSERT_TRUE(t.make(testing::encoderTestConfig(), FakeCompressionSession::behaving([](Behaviour& b) {
                              // The call succeeds but the session says it dropped the frame. With
                              // no failing status there is no error event, and the log line shows
                              // status=0.
                              b.dropFrames = true;
                            })).start());
         t.encode();
       },
       1, {"dropped", "loss"}, {"EncodeFrame failed: status=0 frame=1"}},
      {"output with an error status",
       [](VideoEncoderTest& t) {
         ASSERT_TRUE(t.make().start());
         t.encode();
         t.session_->answer(1, kVTVideoEncoderMalfunctionErr, 0, nullptr);
       },
       1,
       {"dropped", "loss", "error: " + VTSessionError::encodingFailed(kVTVideoEncoderMalfunctionErr).description()},
       {"Encode callback error: status=-12912 frame=1"}},
      {"output dropped, or without a sample",
       [](VideoEncoderTest& t) {
         ASSERT_TRUE(t.make().start());
         t.encode();
         t.encode();
         const auto sample = testing::compressedSample(samples().matching[0]);
         // The drop flag decides even though a usable keyframe sample comes with it. The second
         // answer is the opposite case: no flag, but no sample either. Both count as a drop and a
         // loss, without an error.
         t.session_->answer(1, noErr, kVTEncodeInfo_FrameDropped, &sample);
         t.session_->answer(2, noErr, 0, nullptr);
       },
       2, {"dropped", "loss", "dropped", "loss"}, {}},
      {"keyframe whose SPS differs",
       [](VideoEncoderTest& t) {
         ASSERT_TRUE(t.make().start());
         t.encode();
         // The session was configured for 4:2:0 but the SPS says 4:4:4, reported as chroma=3. The
         // frame is dropped, and no "applied" event appears because the configuration was not
         // verified.
         t.answer(1, samples().otherProfile[0]);
       },
       1,
       {"error: Observed encoder output differs: depth=8, chroma=3, range=Optional(false), "
        "colour=Optional(1)/Optional(1)/Optional(1)",
        "dropped", "loss"},
       {}},
      {"output for a replaced configuration",
       [](VideoEncoderTest& t) {
         t.make();
         t.startDelivering();
         // Frame 2 is still in flight when the configuration changes.
         t.encode();
         auto changed = t.encoder_->config();
         changed.keyframeInterval = 30;
         t.encoder_->reconfigure(changed);
         // Called on the encoder directly, since session_ now points to the new session, which
         // never had frame 2. An output without a sample would count as a drop for a current
         // frame; for a replaced configuration it is ignored, so the row expects 0 drops.
         t.encoder_->vtSessionDidOutput(noErr, 0, nullptr, 2);
         t.encode();  // frame 3, on the new session
         ASSERT_EQ(t.session_->frames().size(), 1u);
         EXPECT_TRUE(t.session_->frames()[0].forcedKeyFrame);
         // A sound delta frame, yet it is held back without being counted as dropped: a receiver
         // could not decode it before the new configuration's first keyframe.
         const auto delta = testing::compressedSample(samples().matching[1]);
         t.encoder_->vtSessionDidOutput(noErr, 0, &delta, 3);  // still awaiting a verified keyframe
       },
       0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so log lines of one row do not show up in the next.
    test_support::LogCapture capture(logger);
    c.run(*this);
    // Read before encoder_ is reset below. take() also empties the shared event log, so the next
    // row starts with none.
    EXPECT_EQ(encoder_->statistics().framesDropped, c.dropped);
    EXPECT_EQ(events.take(), c.events);
    EXPECT_EQ(capture.messages(), c.log);
    // Ends this row's encoder while its log capture is still active. Otherwise it would live on
    // until the next make() had already built its successor.
    encoder_.reset();
  }
}

// A capture card's packed picture of another size (its mode changed before
// the session did) reaches the session scaled and in the session's format.
TEST_F(VideoEncoderTest, APackedPictureOfAnotherSizeIsScaledIntoTheSessionFormat) {
  // No converter is set, yet the v210 picture gets through, unlike the 420f picture of the
  // session's own size in the failure table, which is dropped.
  auto& encoder = make();
  std::vector<PixelBufferRef> processed;
  encoder.setOnProcessedFrame([&](const PixelBufferRef& frame) { processed.push_back(frame); });
  ASSERT_TRUE(encoder.start());
  // 320x180 in a packed format against a 160x90 session in 420v: both the size and the format have
  // to change.
  auto packed = platform::PixelBuffer::create(platform::fourCC("v210"), 320, 180);
  ASSERT_TRUE(packed.has_value());
  encode(*packed);
  ASSERT_EQ(processed.size(), 1u);
  const auto config = encoder.config();
  EXPECT_EQ(processed[0]->width(), config.width);
  EXPECT_EQ(processed[0]->height(), config.height);
  EXPECT_EQ(processed[0]->pixelFormat(), config.pixelFormat());
  // Together with the next line this shows that the frame was neither dropped on the way nor
  // submitted twice.
  EXPECT_EQ(encoder.statistics().framesDropped, 0u);
  EXPECT_EQ(session_->frames().size(), 1u);
}

TEST_F(VideoEncoderTest, DeliveryWaitsForAKeyframeWhoseSPSMatches) {
  auto& encoder = make();
  ASSERT_TRUE(encoder.start());
  encode();
  // Fails the SPS check, so the encoder goes on waiting for a keyframe that matches.
  answer(1, samples().otherProfile[0]);
  EXPECT_EQ(events.take().size(), 3u);  // error, dropped, loss
  encode();
  // A delta frame while no keyframe has been verified is passed over in silence: no event, and no
  // drop in the final count.
  answer(2, samples().matching[1]);
  EXPECT_EQ(events.take(), Events{});
  // Only a refusal at submission re-arms the keyframe request.
  EXPECT_FALSE(session_->frames()[1].forcedKeyFrame);
  encode();
  answer(3, samples().matching[0]);
  encode();
  answer(4, samples().matching[1]);
  encode();
  answer(5, samples().matching[0]);  // a second passing keyframe applies nothing more
  EXPECT_EQ(events.take(), (Events{"applied", "timed key", "key", "timed delta", "delta", "timed key", "key"}));
  EXPECT_EQ(events.applied().size(), 1u);
  const auto stats = encoder.statistics();
  // Frames 3, 4 and 5 were delivered. Frame 1 is the one drop, and frame 2 is in neither count.
  EXPECT_EQ(stats.framesEncoded, 3u);
  EXPECT_EQ(stats.framesDropped, 1u);
  // This is the frame's number, 5, not a count of keyframes.
  EXPECT_EQ(stats.lastKeyframeNumber, 5u);
}

// A session that holds back 4 frames before its first output would never answer if only 1 could be
// in flight. The delay therefore raises the limit: five of the six frames enter and the last is
// dropped.
TEST_F(VideoEncoderTest, InFlightCapCoversTheSessionFrameDelay) {
  auto config = testing::encoderTestConfig();
  config.maxPendingFrames = 1;
  config.behaviorMode = core::EncoderBehaviorMode::fidelity;
  auto& encoder = make(config, FakeCompressionSession::behaving([](Behaviour& b) {
    b.answerBeforeReturn = false;
    b.readOnlyFrameDelay = 4;
  }));
  ASSERT_TRUE(encoder.start());
  for (int i = 0; i < 6; ++i) encode();
  EXPECT_EQ(session_->frames().size(), 5u);
  EXPECT_EQ(events.take(), Events{"dropped"});
  EXPECT_EQ(encoder.statistics().framesDropped, 1u);
}

TEST_F(VideoEncoderTest, StallIsTimedWhileTheBacklogExceedsTheThreshold) {
  // H.264 4:4:4 skips the frame-delay check; an unreadable delay leaves
  // only maxPendingFrames 3, a threshold of 2.
  auto config = testing::encoderTestConfig(VideoCodec::h264, ChromaSubsampling::yuv444);
  auto& encoder = make(config, FakeCompressionSession::behaving([](Behaviour& b) {
    b.answerBeforeReturn = false;
    b.frameDelayUnreadable = true;
  }));
  ASSERT_TRUE(encoder.start());
  // Must be the session's own 4:4:4 format, or the frames would be dropped before they count as
  // backlog.
  const auto frame = picture(platform::fourCC("444v"));
  encode(frame);
  encode(frame);
  // Two frames in flight equal the threshold but do not exceed it, so these 100 ms are not
  // counted.
  clocks.advance(100ms);
  EXPECT_EQ(encoder.stallDuration(), 0.0);
  // The third frame brings the backlog to 3, above 2, and the timing starts at this moment. After
  // 500 ms the result is 0.5 s, without the earlier 100 ms.
  encode(frame);
  clocks.advance(500ms);
  EXPECT_DOUBLE_EQ(encoder.stallDuration(), 0.5);
  // A dropped frame also leaves the backlog, which falls back to 2 and ends the stall.
  session_->answer(1, noErr, kVTEncodeInfo_FrameDropped, nullptr);
  EXPECT_EQ(encoder.stallDuration(), 0.0);
}

// The new rate is set on the running session, so unlike a reconfiguration there is no new session:
// frames() goes on growing. Delivery still stops until a keyframe arrives that was coded under the
// new rate.
TEST_F(VideoEncoderTest, BitrateUpdateDiscardsFramesInFlightAndWaitsForAKeyframe) {
  make();
  startDelivering();
  encode();  // frame 2, in flight under the old rate
  const auto setsBefore = session_->sets().size();
  encoder_->updateBitrate(2'000'000, 5'000'000);
  EXPECT_GT(session_->sets().size(), setsBefore);
  EXPECT_EQ(encoder_->config().bitrate, 2'000'000);
  EXPECT_EQ(encoder_->config().averageBitrateCap, std::nullopt);  // no gain: the cap means nothing
  // A valid delta frame, but coded under the old rate. It gives no event and, as the last line of
  // the test shows, is not counted as dropped.
  answer(2, samples().matching[1]);
  EXPECT_EQ(events.take(), Events{});
  encode();
  EXPECT_TRUE(session_->frames().back().forcedKeyFrame);
  answer(3, samples().matching[0]);
  // "applied" comes a second time, since the changed configuration has to be verified by a
  // keyframe just as the first was.
  EXPECT_EQ(events.take(), (Events{"applied", "timed key", "key"}));
  ASSERT_EQ(events.applied().size(), 2u);
  EXPECT_EQ(events.applied()[1].bitrate, 2'000'000);

  // Below 1 or unchanged: nothing is set, no keyframe is forced.
  const auto setsAfter = session_->sets().size();
  encoder_->updateBitrate(0, std::nullopt);
  // The rate is the current one and only the cap differs. Without a gain the cap has no effect, so
  // the call changes nothing.
  encoder_->updateBitrate(2'000'000, 7'000'000);
  EXPECT_EQ(session_->sets().size(), setsAfter);
  encode();
  EXPECT_FALSE(session_->frames().back().forcedKeyFrame);
  EXPECT_EQ(encoder_->statistics().framesDropped, 0u);
}

// The counterpart of the previous test: with VBR and an average gain set, the cap is stored as
// given.
TEST_F(VideoEncoderTest, BitrateCapTakenWithAGain) {
  auto config = testing::encoderTestConfig();
  config.rateControl = core::RateControl::vbr;
  config.averageBitrateGain = 1.5;
  auto& encoder = make(config);
  ASSERT_TRUE(encoder.start());
  encoder.updateBitrate(2'000'000, 2'500'000);
  EXPECT_EQ(encoder.config().averageBitrateCap, 2'500'000);
}

TEST_F(VideoEncoderTest, OutputAfterInvalidateChangesNothing) {
  make();
  startDelivering();
  encode();
  // Taken with frame 2 in flight, so outputs arriving for it after invalidate() have something
  // they could still change.
  const auto before = encoder_->statistics();
  encoder_->invalidate();
  EXPECT_FALSE(encoder_->isEncoding());
  const auto sample = testing::compressedSample(samples().matching[1]);
  // One output that would otherwise count as encoded and one that would count as dropped with an
  // error; neither may have an effect. They go to the encoder directly because session_ may no
  // longer be valid after invalidate().
  encoder_->vtSessionDidOutput(noErr, 0, &sample, 2);
  encoder_->vtSessionDidOutput(kVTVideoEncoderMalfunctionErr, 0, nullptr, 2);
  EXPECT_EQ(encoder_->statistics(), before);
  EXPECT_EQ(events.take(), Events{});
  encode();  // not encoding: ignored
  EXPECT_EQ(encoder_->statistics(), before);
}

TEST_F(VideoEncoderTest, StatisticsCountRawBytesAndRatesAfterOneSecond) {
  auto& encoder = make();
  ASSERT_TRUE(encoder.start());
  encode();
  // The clock moves only by hand, so the latency of frame 1 is exactly 1234 microseconds.
  clocks.advance(1234us);
  answer(1, samples().matching[0]);
  clocks.advance(500ms);
  encode();
  answer(2, samples().matching[1]);
  // Only 0.501234 s have passed, less than the one second after which rates are worked out, so
  // both are still zero.
  auto stats = encoder.statistics();
  EXPECT_EQ(stats.currentBitrate, 0.0);
  EXPECT_EQ(stats.currentFPS, 0.0);
  // Sizes of the samples as the session coded them. The byte count uses these, not the longer
  // delivered data with start codes and parameter sets.
  const auto keyBytes = samples().matching[0].data.size();
  const auto deltaBytes = samples().matching[1].data.size();
  EXPECT_EQ(stats.bytesEncoded, keyBytes + deltaBytes);
  const auto deliveries = events.deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].latencyUs, 1234u);
  EXPECT_GT(deliveries[0].bytes->size(), keyBytes);  // parameter sets in front

  clocks.advance(500ms);
  encode();
  clocks.advance(2ms);
  answer(3, samples().matching[2]);
  stats = encoder.statistics();
  // All clock steps since the start: 0.001234 + 0.5 + 0.5 + 0.002 = 1.003234 s. The third output
  // is the first to arrive after a full second, so the rates cover all three frames, about 2.99
  // per second.
  const double elapsed = 1.0 + 0.001234 + 0.002;
  const auto allBytes = keyBytes + deltaBytes + samples().matching[2].data.size();
  EXPECT_DOUBLE_EQ(stats.currentBitrate, static_cast<double>(allBytes) * 8 / elapsed);
  EXPECT_DOUBLE_EQ(stats.currentFPS, 3 / elapsed);
  // Working out the rates closes the period, and counting starts again from zero.
  EXPECT_EQ(stats.framesInPeriod, 0u);
  // The three frames took 1.234, 0 and 2 ms; the value expected here is that of the last one.
  EXPECT_DOUBLE_EQ(stats.averageEncodeTimeMs, 2.0);
}

TEST_F(VideoEncoderTest, KeyframeRequestSurvivesADropBeforeTheSession) {
  auto& encoder = make();
  ASSERT_TRUE(encoder.start());
  encode();  // frame 1: the first, forced
  answer(1, samples().matching[0]);
  encoder.requestKeyframe();
  // The pixel format does not match and no converter is set, so this frame never reaches the
  // session. It must not use up the keyframe request.
  encode(picture(platform::fourCC("420f")));  // dropped before the session
  encode();
  // The session saw the first and the third frame only, so index 1 is the frame after the drop,
  // and it carries the request.
  ASSERT_EQ(session_->frames().size(), 2u);
  EXPECT_TRUE(session_->frames()[0].forcedKeyFrame);
  EXPECT_TRUE(session_->frames()[1].forcedKeyFrame);
}

}  // namespace
}  // namespace qel::codecs
