// The video road on virtual time: ingest, the decode step, the display
// tick and decoder recovery, with a decoder that answers on cue.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/is_current_revision.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/player_colour_publications.hpp"
#include "app/player_decode_reports.hpp"
#include "app/support/frame_sink_renderer.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app/video_road/player_video_road.hpp"
#include "app/session/player_session.hpp"
#include "codecs/decoder_picture_memory.hpp"
#include "app_test_support.hpp"
#include "core/session_diagnostics.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/color_revision_attachments.hpp"
#include "media/external_video_playout.hpp"
#include "media/video_playout_buffer.hpp"
#include "media/video_presenter.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "support/scripted_display_link.hpp"

namespace qel::app {
namespace {

using codecs::DecoderInputFrame;
using codecs::DecodingError;

// Drives the player's video road with hand-made access units, a fake decoder, a scripted display
// link and a loop whose time moves when a test advances it. A unit enters through ingest, waits in
// the decode queue, is answered by the fake decoder and lands in the playout buffer, from which a
// link tick presents it. Generation and attempt travel with the work, and the loss epoch tells
// results from before a reset apart from current ones. Tests queue work first and then run the
// loop until idle, because decoding happens there and not inside ingest.
std::shared_ptr<platform::PixelBuffer> videoRoadPicture() {
  return *platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 16, 16);
}

// Answers each decode from `script` (front first), else with a new picture.
// `holdNext` keeps the next decode waiting until release().
class VideoRoadFakeDecoder final : public media::PlayerVideoDecoder {
 public:
  using Answer = std::function<Result(const DecoderInputFrame&)>;
  // Filled as soon as a decode is asked for, so it also contains frames whose answer is still held
  // or turns out to be a failure.
  std::vector<DecoderInputFrame> submitted;
  std::deque<Answer> script;
  int resets = 0;
  // Works once: the decode that sees it clears it, so a later decode is answered at once unless a
  // test sets it again.
  bool holdNext = false;

  // Records the frame, then either suspends until release() or answers straight away. A held
  // decode takes nothing from the script; its result is whatever release() hands over.
  asio::awaitable<Result> decode(DecoderInputFrame frame) override {
    submitted.push_back(frame);
    if (holdNext) {
      holdNext = false;
      // Turns a stored callback into something the coroutine can await: the completion handler is
      // parked in held_, and calling it later resumes the decode.
      auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
          [this](auto handler) {
            // Read before the handler is moved into the closure below; afterwards the handler
            // would be in a moved-from state.
            auto executor = asio::get_associated_executor(handler);
            held_ = [handler = std::move(handler), executor](Result result) mutable {
              // Posting to the handler's own executor means release() returns before the decode
              // resumes. A test must run the loop afterwards to see the effect of the late
              // picture.
              asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
              });
            };
          },
          asio::use_awaitable);
      co_return co_await std::move(waiting);
    }
    co_return answer(frame);
  }
  void reset() override { ++resets; }
  bool isHolding() const { return static_cast<bool>(held_); }
  // Call this only while isHolding() is true, since an empty function can't be called. The
  // exchange empties held_ first, so the decoder already counts as not holding when the handler is
  // invoked.
  void release() { std::exchange(held_, nullptr)(videoRoadPicture()); }

 private:
  // Each scripted answer is used up by one decode. With the script empty the decode succeeds,
  // which is why tests script just the failures or special pictures they need.
  Result answer(const DecoderInputFrame& frame) {
    if (script.empty()) return videoRoadPicture();
    auto next = std::move(script.front());
    script.pop_front();
    return next(frame);
  }
  // Move-only because the completion handler it wraps need not be copyable.
  std::move_only_function<void(Result)> held_;
};

media::PlayerVideoDecoder::Result failWith(DecodingError error) {
  return std::unexpected(codecs::VideoDecoderError(error));
}

using VideoRoadFakeDisplayLink = qel::test::ScriptedDisplayLink;

class VideoRoadTest : public ::testing::Test {
 protected:
  // The runtime hooks must be in place before the model is created from them, and the pipeline
  // must be started before its clock can be given to the link. Starting the pipeline already makes
  // the first decoder, so decoder() is usable once this returns.
  void SetUp() override {
    auto runtime = rig.runtime();
    // Stores the configuration and the decoder in step, so configs[i] belongs to decoders[i]. The
    // vector also keeps replaced decoders alive for later checks.
    runtime.makeVideoDecoder = [this](const codecs::DecoderConfig& config) {
      configs.push_back(config);
      auto decoder = std::make_shared<VideoRoadFakeDecoder>();
      decoders.push_back(decoder);
      return decoder;
    };
    if (renderer) runtime.makeRenderer = [this] { return renderer; };
    model = test::PlayerModelParts::create(std::move(runtime), "https://service.test", rig.injectedDefaults);
    pipeline = std::make_unique<test::PlaybackPipelineFixture>(model);
    link = std::make_shared<VideoRoadFakeDisplayLink>();
    generation = pipeline->start(attempt, link);
    link->clock = pipeline->clock();
    // The identity checks compare against this attempt, so units sent by ingest() count as
    // current.
    model->session().setActiveConnectionAttempt(attempt);
    // Counts the requests instead of sending them, which lets the recovery tests tell the first
    // request from its retries.
    model->mainState().requestKeyframeForDecodeRecovery = [this] { ++keyframeRequests; };
    // The decoder starts out waiting for a keyframe, as every pipeline does.
  }
  void TearDown() override {
    // The pipeline goes first, then the loop drains what that left queued while the model and the
    // rig still exist.
    pipeline.reset();
    rig.loop->runUntilIdle();
  }

  // Gives the newest decoder. Take a reference before a reset if the old one is still needed,
  // because afterwards this returns the replacement.
  VideoRoadFakeDecoder& decoder() { return *decoders.back(); }
  PlayerVideoRoad& road() { return model->videoRoad(); }
  // Copies four fields while the state is guarded, so tests can compare them without holding the
  // lock. The other fields of the result keep their defaults; a test that needs another one must
  // have it copied here.
  PlayerVideoState videoSnapshot() {
    return model->videoRoad().state().with([](PlayerVideoState& video) {
      PlayerVideoState copy;
      copy.decodeRecovery = video.decodeRecovery;
      copy.nextFrameNumber = video.nextFrameNumber;
      copy.playbackVideoCodec = video.playbackVideoCodec;
      copy.colorRevisionPolicy = video.colorRevisionPolicy;
      return copy;
    });
  }
  media::VideoPresenter::Counters presented() { return model->videoRoad().presenter().counters(); }
  bool retryTaskExists() {
    return model->videoRoad().state().with([](PlayerVideoState& video) { return video.decodeRecoveryRetryTask.has_value(); });
  }
  // Sends a unit with the current identity. The payload is the same for keyframes and other units:
  // the flag decides how the road treats it, and the fake decoder doesn't read the bytes.
  void ingest(bool keyframe, std::int64_t us, std::optional<codecs::DecoderCodec> codec = codecs::DecoderCodec::h264) {
    road().ingestVideoAccessUnit(core::makeSharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}), keyframe, us,
                                 codec, generation, attempt);
  }
  core::SessionDiagnostics& counters() { return *model->diagnostics(); }

  test::ViewModelRig rig;
  // Set before SetUp: the model's renderer.
  std::shared_ptr<PlayerRenderer> renderer;
  std::vector<std::shared_ptr<VideoRoadFakeDecoder>> decoders;
  std::vector<codecs::DecoderConfig> configs;
  std::shared_ptr<test::PlayerModelParts> model;
  std::unique_ptr<test::PlaybackPipelineFixture> pipeline;
  std::shared_ptr<VideoRoadFakeDisplayLink> link;
  std::optional<platform::Uuid> attempt = platform::Uuid::generate();
  // Set from the started pipeline in SetUp. A test that starts another pipeline must use the new
  // value for units meant to reach it.
  std::uint64_t generation = 0;
  int keyframeRequests = 0;
};

// ---- Stale-work rule and ingest ----

TEST(VideoRoadRevisionTest, GenericRevisionTestComparesAllThreeAndAbsentAttempts) {
  // A small stand-alone state shows that the check works through member pointers and isn't tied to
  // the video state.
  struct State {
    std::uint64_t generation = 3;
    std::optional<platform::Uuid> attempt;
    int value = 7;
  };
  Guarded<State> guarded(lock_rank::kVideoState, "test state");
  const auto uuid = platform::Uuid::generate();
  // The state holds generation 3, no attempt and value 7. An absent attempt matches an absent one,
  // but it is no wildcard: the next line passes a real attempt and is refused. The last two lines
  // change one number each, so every one of the three parts is shown to matter.
  EXPECT_TRUE(isCurrentRevision(7, 3, std::nullopt, guarded, &State::generation, &State::attempt, &State::value));
  EXPECT_FALSE(isCurrentRevision(7, 3, uuid, guarded, &State::generation, &State::attempt, &State::value));
  EXPECT_FALSE(isCurrentRevision(8, 3, std::nullopt, guarded, &State::generation, &State::attempt, &State::value));
  EXPECT_FALSE(isCurrentRevision(7, 2, std::nullopt, guarded, &State::generation, &State::attempt, &State::value));
}

TEST_F(VideoRoadTest, EveryDecoderIsMadeWithThePlayersConfiguration) {
  // Starting the pipeline makes one decoder, before any unit has arrived.
  ASSERT_EQ(configs.size(), 1U);
  EXPECT_EQ(configs[0], (codecs::DecoderConfig{true, 30, 60}));
}

TEST_F(VideoRoadTest, StaleIdentityIsNeitherDecodedNorNumbered) {
  // First a foreign attempt with the right generation, then the right attempt with an older
  // generation. One mismatch is enough to refuse the unit, and it happens before a frame number is
  // handed out.
  road().ingestVideoAccessUnit(core::makeSharedBytes(std::vector<std::uint8_t>{1}), true, 0, codecs::DecoderCodec::h264,
                               generation, platform::Uuid::generate());
  road().ingestVideoAccessUnit(core::makeSharedBytes(std::vector<std::uint8_t>{1}), true, 0, codecs::DecoderCodec::h264,
                               generation - 1, attempt);
  ingest(true, -1);  // a negative timestamp
  rig.loop->runUntilIdle();
  EXPECT_TRUE(decoder().submitted.empty());
  EXPECT_EQ(counters().framesDecoded.load(), 0U);
  EXPECT_EQ(videoSnapshot().nextFrameNumber, 1U);  // only the negative one got past the identity checks
}

TEST_F(VideoRoadTest, WithoutAdvertisedCodecNonKeyframesWaitForTheFirstDecisiveKeyframe) {
  const std::vector<std::uint8_t> h264Idr{0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x65, 0x88};
  const std::vector<std::uint8_t> h264Slice{0, 0, 0, 1, 0x41, 0x9a};
  // The codec is unknown and this unit is no keyframe, so nothing can be settled from it. It is
  // dropped before numbering, which is why the keyframe below still gets frame number 0.
  road().ingestVideoAccessUnit(core::makeSharedBytes(h264Slice), false, 0, std::nullopt, generation, attempt);
  rig.loop->runUntilIdle();
  EXPECT_TRUE(decoder().submitted.empty());
  road().ingestVideoAccessUnit(core::makeSharedBytes(h264Idr), true, 16'666, std::nullopt, generation, attempt);
  // No codec is passed here either. The unit goes through because the keyframe before it has
  // settled the inferred codec.
  road().ingestVideoAccessUnit(core::makeSharedBytes(h264Slice), false, 33'333, std::nullopt, generation, attempt);
  rig.loop->runUntilIdle();
  ASSERT_EQ(decoder().submitted.size(), 2U);
  EXPECT_EQ(decoder().submitted[0].codec, codecs::DecoderCodec::h264);
  EXPECT_EQ(decoder().submitted[0].frameNumber, 0U);
  EXPECT_EQ(decoder().submitted[1].frameNumber, 1U);
  EXPECT_EQ(videoSnapshot().playbackVideoCodec.inferred, codecs::DecoderCodec::h264);
  EXPECT_EQ(counters().framesDecoded.load(), 2U);
  EXPECT_FALSE(videoSnapshot().decodeRecovery.waitingForKeyframe);
  // The last picture in the playout buffer is that of the second unit, so both the order and the
  // timestamps survive the decode step.
  EXPECT_EQ(presented().lastEnqueuedPTSUs, 33'333U);
}

// Here the codec is known, so the unit gets past codec selection and is stopped by the recovery
// state instead. That path counts a slot drop.
TEST_F(VideoRoadTest, WhileWaitingANonKeyframeIsCountedAsSlotDropAndNotSubmitted) {
  ingest(false, 0);
  rig.loop->runUntilIdle();
  EXPECT_TRUE(decoder().submitted.empty());
  EXPECT_EQ(counters().slotDrops.load(), 1U);
  ingest(true, 16'666);
  rig.loop->runUntilIdle();
  EXPECT_EQ(decoder().submitted.size(), 1U);
  EXPECT_FALSE(videoSnapshot().decodeRecovery.waitingForKeyframe);
}

TEST_F(VideoRoadTest, TenthNonKeyframeOverflowsAndAsksForAKeyframeThrottledOnRepeat) {
  ingest(true, 0);
  // The loop isn't run in between, so nothing leaves the queue: one keyframe and eight further
  // units make nine waiting.
  for (int i = 1; i < 9; ++i) ingest(false, i * 16'666);
  const auto before = videoSnapshot().decodeRecovery;
  ingest(false, 9 * 16'666);  // 9 queued: overflow
  auto after = videoSnapshot().decodeRecovery;
  // The overflow empties the whole queue rather than refusing one unit. The queued units depend on
  // each other, so the road goes back to waiting for a keyframe and opens a new loss epoch.
  EXPECT_EQ(model->videoDecodeQueue().snapshot().pendingFrames, 0);
  EXPECT_TRUE(after.waitingForKeyframe);
  EXPECT_EQ(after.lossEpoch, before.lossEpoch + 1);
  const auto firstRequestAt = after.lastRequestNanoseconds;
  EXPECT_NE(firstRequestAt, 0U);
  rig.loop->runUntilIdle();
  // One request goes out at once, and the retry task stays behind in case no keyframe follows.
  EXPECT_EQ(keyframeRequests, 1);
  EXPECT_TRUE(retryTaskExists());

  // A second overflow 0.2 s later: throttled, the request time kept.
  rig.loop->advance(std::chrono::milliseconds(200));
  // Another keyframe and eight units, 20 to 28, fill the queue again, and unit 29 overflows it.
  ingest(true, 20 * 16'666);
  for (int i = 21; i < 29; ++i) ingest(false, i * 16'666);
  ingest(false, 29 * 16'666);
  after = videoSnapshot().decodeRecovery;
  // A throttled request must not move the stored time. If it did, overflows in quick succession
  // could push the next request back again and again.
  EXPECT_EQ(after.lastRequestNanoseconds, firstRequestAt);
  rig.loop->runUntilIdle();
  EXPECT_EQ(keyframeRequests, 1);
  EXPECT_TRUE(retryTaskExists());

  // The keyframe decodes before the first retry is due: the loop ends and
  // asks for nothing more.
  ingest(true, 30 * 16'666);
  rig.loop->runUntilIdle();
  EXPECT_FALSE(retryTaskExists());
  // Long enough for several retries, so an unchanged count shows that the loop has really ended.
  rig.loop->advance(std::chrono::seconds(5));
  EXPECT_EQ(keyframeRequests, 1);
}

TEST_F(VideoRoadTest, ResetWhileADecodeIsInFlightDiscardsTheLatePicture) {
  // Set before the unit is queued, so its decode suspends inside the fake decoder while the reset
  // takes place.
  decoder().holdNext = true;
  ingest(true, 0);
  rig.loop->runUntilIdle();
  // Keeps hold of the decoder that is about to be replaced; after the reset decoder() would give
  // the new one.
  auto& first = decoder();
  ASSERT_TRUE(first.isHolding());
  const auto epoch = videoSnapshot().decodeRecovery.lossEpoch;
  road().resetDecodePipeline(generation, attempt);
  EXPECT_EQ(first.resets, 1);
  EXPECT_EQ(decoders.size(), 2U);  // a fresh decoder replaces the reset one
  EXPECT_EQ(videoSnapshot().decodeRecovery.lossEpoch, epoch + 1);
  // The late picture belongs to the loss epoch that the reset has closed. It is neither counted
  // nor buffered, and it doesn't end the wait for a keyframe, although it came from one.
  first.release();
  rig.loop->runUntilIdle();
  EXPECT_EQ(counters().framesDecoded.load(), 0U);
  EXPECT_EQ(pipeline->playoutBuffer()->bufferedFrameCount(), 0);
  EXPECT_TRUE(videoSnapshot().decodeRecovery.waitingForKeyframe);
}

// The decoders of one playback session share its picture memory: a reset's
// new decoder draws from the memory of the one it replaces; teardown
// releases it, and the next session starts with memory of its own.
TEST_F(VideoRoadTest, DecodersOfOneSessionSharePictureMemoryUntilTeardown) {
  // Keeps the first session's memory reachable through teardown, so its released state can still
  // be read.
  const auto memory = configs.at(0).pictureMemory;
  ASSERT_TRUE(memory);
  road().resetDecodePipeline(generation, attempt);
  road().resetDecodePipeline(generation, attempt);
  ASSERT_EQ(configs.size(), 3U);
  EXPECT_EQ(configs[1].pictureMemory, memory);
  EXPECT_EQ(configs[2].pictureMemory, memory);
  EXPECT_FALSE(memory->isReleased());
  // Asks for a pool before teardown, so the release below is checked on memory that has been in
  // use.
  ASSERT_TRUE(memory->pool({platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 16, 16}));

  model->session().tearDownPlayback();
  rig.loop->runUntilIdle();
  EXPECT_TRUE(memory->isReleased());
  EXPECT_EQ(memory->currentFormat(), std::nullopt);
  // The state must drop its reference as well; otherwise a later session could pick up memory that
  // has been released.
  EXPECT_EQ(model->videoRoad().state().with([](PlayerVideoState& video) { return video.pictureMemory; }), nullptr);
  // A reset after playback stopped makes no decoder and keeps nothing.
  road().resetDecodePipeline(generation, attempt);
  EXPECT_EQ(configs.size(), 3U);

  const auto next = platform::Uuid::generate();
  pipeline->stop();
  pipeline->start(next, link);
  ASSERT_EQ(configs.size(), 4U);
  ASSERT_TRUE(configs[3].pictureMemory);
  // The old memory object is still held by this test, so its address can't have been reused and a
  // different pointer means a different object.
  EXPECT_NE(configs[3].pictureMemory, memory);
  EXPECT_FALSE(configs[3].pictureMemory->isReleased());
}

// A new pipeline started over a running one (no teardown between) does not
// inherit the old session's memory, and the old memory is released.
TEST_F(VideoRoadTest, ANewPipelineReleasesTheMemoryOfTheOneItReplaces) {
  const auto memory = configs.at(0).pictureMemory;
  ASSERT_TRUE(memory);
  // No stop or teardown comes first: replacing the running pipeline has to release its memory by
  // itself.
  pipeline->start(platform::Uuid::generate(), link);
  ASSERT_EQ(configs.size(), 2U);
  EXPECT_NE(configs[1].pictureMemory, memory);
  EXPECT_TRUE(memory->isReleased());
}

TEST_F(VideoRoadTest, ResetOfAnotherIdentityDoesNothing) {
  // The generation is current and the attempt is not. The decoder is then left alone: it isn't
  // reset and no replacement is made.
  road().resetDecodePipeline(generation, platform::Uuid::generate());
  EXPECT_EQ(decoders.size(), 1U);
  EXPECT_EQ(decoder().resets, 0);
}

TEST_F(VideoRoadTest, AutoOverrideKeepsABuffersOwnTransferAndAnExplicitOverrideWrites) {
  struct Case {
    media::PlayerColorSourceOverride override_;
    std::string expectedTransfer;
  };
  const std::string hlg(platform::kCVImageBufferTransferFunction_ITU_R_2100_HLG);
  const std::vector<Case> cases{{media::PlayerColorSourceOverride::auto_, hlg},
                                {media::PlayerColorSourceOverride::rec709SDR, ""}};
  for (const auto& c : cases) {
    // Set before the unit is queued, because these values are applied when the decoded picture
    // comes back.
    model->videoRoad().state().with([&](PlayerVideoState& video) {
      video.receivedColorConfig = color::ColorConfiguration::defaultConfiguration();
      video.sourceColorOverrideForCallback = c.override_;
      video.advertisedVideoBitDepth = 10;
    });
    std::shared_ptr<platform::PixelBuffer> made;
    // The answer writes to a local of this loop pass by reference. That works because the same
    // pass runs the loop, which uses the answer up.
    decoder().script.push_back([&](const DecoderInputFrame&) -> media::PlayerVideoDecoder::Result {
      made = videoRoadPicture();
      // Tags the picture as HLG before the road sees it, so the check below can tell whether the
      // road kept or replaced the tag.
      made->attachments().set(platform::kCVImageBufferTransferFunctionKey, hlg);
      return made;
    });
    ingest(true, 0);
    rig.loop->runUntilIdle();
    ASSERT_TRUE(made);
    const auto transfer = made->attachments().text(platform::kCVImageBufferTransferFunctionKey);
    // For the explicit override it is enough that HLG is gone; what took its place is left open.
    // The automatic case must still read HLG.
    if (c.expectedTransfer.empty())
      EXPECT_NE(transfer, hlg);
    else
      EXPECT_EQ(transfer, c.expectedTransfer);
    // The advertised depth of 10 is written in both cases, so it doesn't depend on the colour
    // override.
    EXPECT_EQ(made->attachments().number("com.qel.player.output-bit-depth"), 10.0);
    EXPECT_TRUE(media::readColorRevisionAttachments(*made));
  }
}

TEST_F(VideoRoadTest, RelayConnectedResetsOnlyAfterAReconnection) {
  std::vector<RelayStateHop> hops;
  auto subscription = model->session().relayStateObserved().subscribe([&](const RelayStateHop& hop) { hops.push_back(hop); });
  // The last argument tells a first connection, 0, from one after a reconnect. With 0 the decoder
  // stays; with 1 the decode pipeline is reset and a second decoder appears.
  model->session().handleRelayConnectionState(transport::QUICRelayReceiverState::connected, generation, attempt, 0);
  rig.loop->runUntilIdle();
  EXPECT_EQ(decoders.size(), 1U);
  model->session().handleRelayConnectionState(transport::QUICRelayReceiverState::connected, generation, attempt, 1);
  rig.loop->runUntilIdle();
  EXPECT_EQ(decoders.size(), 2U);
  // Both changes reach the subscribers, including the one that caused no reset.
  EXPECT_EQ(hops.size(), 2U);
}

// The join publishes connected before the receiver's first dial reports
// connecting; only a dial after a reconnect shows reconnecting.
TEST_F(VideoRoadTest, ReceiversFirstDialAfterTheJoinShowsNoReconnect) {
  auto& state = model->published();
  // Puts the published state where the join leaves it: connected, and no longer connecting.
  state.isConnectingToStream.set(false);
  state.connectionState.set(core::ConnectionState::connected());
  model->session().handleRelayConnectionState(transport::QUICRelayReceiverState::connecting, generation, attempt, 0);
  rig.loop->runUntilIdle();
  EXPECT_EQ(state.connectionState.value(), core::ConnectionState::connected());
  // The same receiver state with a count of 1 now shows as reconnecting, and the count is carried
  // into the published state.
  model->session().handleRelayConnectionState(transport::QUICRelayReceiverState::connecting, generation, attempt, 1);
  rig.loop->runUntilIdle();
  EXPECT_EQ(state.connectionState.value(), core::ConnectionState::reconnecting(1));
}

TEST_F(VideoRoadTest, ReplacedExternalPlayoutStopsAfterTheNewOneIsInPlace) {
  // Checked before and after the installs, so a lock left held by them would show up here.
  EXPECT_EQ(platform::orderedMutexRanksHeldByThisThread(), std::vector<int>{});
  model->outputs().installNDIExternalPlayout();
  auto& presenter = model->videoRoad().presenter();
  // Holding the first playout keeps its address in use, so the comparison with the second one
  // can't be fooled by reuse.
  const auto first = presenter.tap(media::VideoPresenter::Tap::ndi);
  ASSERT_TRUE(first);
  model->outputs().installNDIExternalPlayout();
  const auto second = presenter.tap(media::VideoPresenter::Tap::ndi);
  EXPECT_NE(first, second);
  model->outputs().installDeckLinkExternalPlayout();
  EXPECT_TRUE(presenter.tap(media::VideoPresenter::Tap::deckLink));
  EXPECT_EQ(platform::orderedMutexRanksHeldByThisThread(), std::vector<int>{});
  // The taps are cleared before the playouts are stopped, so the presenter no longer has them to
  // feed.
  presenter.setTap(media::VideoPresenter::Tap::deckLink, nullptr);
  presenter.setTap(media::VideoPresenter::Tap::ndi, nullptr);
  second->stop();
  first->stop();
}

// ---- Colour detection of the presenter's samples ----

TEST_F(VideoRoadTest, DetectionSamplesFramesOneToTenThenEverySixtiethAfterAReset) {
  std::vector<std::uint64_t> sampled;
  // Stores how many pictures of the current colour revision had been presented when each record
  // arrived.
  auto subscription = PlayerColourPublications(*model->model()).decodedFormatRecorded().subscribe(
      [&](const DecodedFormatRecord&) { sampled.push_back(presented().colourRevisionPictures); });
  // A picture decoded before the reset, still buffered afterwards: shown,
  // never examined. Refreshes are presented 4 ms after their tick: the
  // first past the clock's anchor comes a quarter refresh after its time,
  // which makes it the picture due there.
  link->lead = platform::MediaTime(4, 1000);
  ingest(true, 0);
  rig.loop->runUntilIdle();
  // Moves to a new colour revision while one picture of the old one is still buffered. That
  // picture is presented without adding to the new revision's count.
  model->videoRoad().state().with([](PlayerVideoState& video) { video.colorRevisionPolicy.advanceColorState(); });
  std::int64_t us = 16'666;
  std::uint64_t presentedFrames = 0;
  std::vector<std::uint64_t> examined;
  for (int frame = 0; frame < 125; ++frame) {
    // The first unit of the new run is a keyframe; the 124 after it are not.
    ingest(frame == 0, us);
    us += 16'666;
    rig.loop->runUntilIdle();
    // Time moves by one frame interval per unit, so the playout clock keeps pace with the
    // timestamps.
    rig.loop->advance(std::chrono::microseconds(16'666));
    const auto before = sampled.size();
    link->tick();
    rig.loop->runUntilIdle();
    // The record may arrive during the tick or in the loop run after it, so the size is compared
    // once both are done.
    if (sampled.size() > before) examined.push_back(presented().colourRevisionPictures);
    presentedFrames = presented().playoutPresentedFrames;
  }
  // Guards against an empty success: with few pictures presented, the comparison below would prove
  // little.
  ASSERT_GE(presentedFrames, 100U);
  const auto count = presented().colourRevisionPictures;
  // Built from the count actually reached, so the test doesn't depend on how many pictures were
  // buffered at the end. A count of 100 gives 1 to 10 and then 61.
  std::vector<std::uint64_t> expected;
  for (std::uint64_t n = 1; n <= count; ++n)
    if (media::isColorDetectionSample(n)) expected.push_back(n);
  EXPECT_EQ(examined, expected);
  EXPECT_LT(count, presentedFrames);  // the picture of the old revision is not among the new one's
  // The expected list comes from the same function the player uses, so a wrong rule would agree
  // with itself. These fixed values pin the rule down.
  EXPECT_TRUE(media::isColorDetectionSample(61));
  EXPECT_TRUE(media::isColorDetectionSample(121));
  EXPECT_FALSE(media::isColorDetectionSample(11));
  EXPECT_FALSE(media::isColorDetectionSample(60));
}

// ---- Presentation against teardown and reset ----

// Counts the pictures handed to it and checks that the caller holds none of
// the view model's locks.
class VideoRoadCountingRenderer final : public test::FrameSinkRenderer {
 public:
  std::vector<std::shared_ptr<platform::PixelBuffer>> submitted;
  std::vector<std::vector<int>> heldRanks;
  // Runs on the thread that presents, so the ranks read here are the locks held by the caller at
  // the moment of submission.
  void submit(std::shared_ptr<platform::PixelBuffer> buffer) override {
    assertNoViewModelLockHeld();
    heldRanks.push_back(platform::orderedMutexRanksHeldByThisThread());
    submitted.push_back(std::move(buffer));
  }
  std::uint64_t presentedFrameTotal() const override { return submitted.size(); }
};

class VideoRoadPresentationTest : public VideoRoadTest {
 protected:
  // The base fixture reads the renderer in SetUp, which runs after construction. The counting
  // renderer is ready here because its member initialiser runs before this body.
  VideoRoadPresentationTest() { renderer = counting; }
  // A decoded keyframe in the playout buffer, due at the next tick.
  void bufferOnePicture(std::int64_t us) {
    ingest(true, us);
    rig.loop->runUntilIdle();
    // Lets virtual time pass the playout delay, so the picture is due when the link next ticks.
    rig.loop->advance(std::chrono::milliseconds(300));
  }
  // Puts a picture of the pipeline that is being replaced back into its
  // playout buffer, so the tick's buffer has one to give.
  void refillOldBuffer(const std::shared_ptr<media::VideoPlayoutBuffer>& buffer) {
    buffer->enqueue(videoRoadPicture(), platform::MediaTime(0, 1'000'000), pipeline->clock()->hostNow(), true);
  }
  std::shared_ptr<VideoRoadCountingRenderer> counting = std::make_shared<VideoRoadCountingRenderer>();
};

TEST_F(VideoRoadPresentationTest, APictureOfATornDownPipelineIsNeverSubmittedAfterTeardown) {
  bufferOnePicture(0);
  const auto buffer = pipeline->playoutBuffer();
  // A lead of one second aims the refresh well ahead, so the picture put back into the buffer can
  // be due for it.
  link->lead = platform::MediaTime(1, 1);
  bool tornDown = false;
  // Called from inside tick(), so the teardown strikes a tick that began while the pipeline was
  // still running. The refill comes after it, leaving the tick a picture that it must not show.
  link->whileTargeting = [&] {
    model->session().tearDownPlayback();
    tornDown = true;
    refillOldBuffer(buffer);
  };
  link->tick();
  ASSERT_TRUE(tornDown);
  EXPECT_EQ(buffer->bufferedFrameCount(), 0);  // the tick took the picture ...
  EXPECT_TRUE(counting->submitted.empty());    // ... and dropped it
  EXPECT_EQ(presented().playoutPresentedFrames, 0U);
}

TEST_F(VideoRoadPresentationTest, APictureTakenBeforeAResetIsDroppedAndTheNextOneIsShown) {
  bufferOnePicture(0);
  const auto buffer = pipeline->playoutBuffer();
  link->lead = platform::MediaTime(1, 1);
  // The same interruption with a reset: generation and attempt stay current, so identity alone
  // can't tell that the picture is out of date.
  link->whileTargeting = [&] {
    road().resetDecodePipeline(generation, attempt);
    refillOldBuffer(buffer);
  };
  link->tick();
  EXPECT_EQ(buffer->bufferedFrameCount(), 0);
  EXPECT_TRUE(counting->submitted.empty());

  // The reset's own pipeline goes on: its next picture is presented.
  link->lead.reset();
  // The reset left the road waiting for a keyframe, and this sends one to the new decoder.
  bufferOnePicture(400'000);
  link->tick();
  // A count of one also shows that the dropped picture didn't turn up late.
  EXPECT_EQ(counting->submitted.size(), 1U);
  EXPECT_EQ(presented().playoutPresentedFrames, 1U);
}

TEST_F(VideoRoadPresentationTest, MediaCallsRunWithNoViewModelLockHeld) {
  // The checks sit inside the scripted answer, so they see the locks held at the moment the road
  // calls the decoder.
  decoder().script.push_back([](const DecoderInputFrame&) -> media::PlayerVideoDecoder::Result {
    assertNoViewModelLockHeld();
    EXPECT_FALSE(platform::holdsOrderedMutexInRange(lock_rank::kAudioState, lock_rank::kScope));
    return videoRoadPicture();
  });
  bufferOnePicture(0);
  link->tick();
  ASSERT_EQ(counting->submitted.size(), 1U);
  // Locks with ranks outside this range are allowed during submission; the rule covers the view
  // model's own.
  for (const auto rank : counting->heldRanks.front())
    EXPECT_FALSE(rank >= lock_rank::kAudioState && rank <= lock_rank::kScope) << rank;
}

// ---- Decoder recovery ----

class VideoRoadRecoveryTest : public VideoRoadTest {
 protected:
  // Decodes a keyframe so the pipeline flows, then fails the next `n`
  // access units (keyframe or not), `spacing` apart.
  std::string failInARow(int n, std::chrono::milliseconds spacing, bool keyframes,
                         DecodingError error = DecodingError::decodeFailed(0, "Decode timeout")) {
    ingest(true, 0);
    rig.loop->runUntilIdle();
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < n; ++i) {
      decoder().script.push_back([error](const DecoderInputFrame&) { return failWith(error); });
      // The first failing unit is a keyframe whatever the flag says; later ones follow the flag.
      // With the flag false and n at 3, that gives one keyframe and two other units.
      ingest(keyframes || i == 0 ? true : keyframes, (i + 1) * 16'666);
      rig.loop->runUntilIdle();
      // No time passes after the last failure, so a caller that advances the loop measures from
      // that failure. With n at 1 the spacing has no effect.
      if (i + 1 < n) rig.loop->advance(spacing);
    }
    return ::testing::internal::GetCapturedStdout();
  }
  // Counts occurrences rather than lines, so text that appears twice in one line counts twice.
  static int lineCount(const std::string& text, const std::string& needle) {
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }
};

TEST_F(VideoRoadRecoveryTest, ThreeFailuresApartAreLoggedAndReportedEach) {
  int reports = 0;
  auto subscription = model->published().playbackStats.subscribe([&](const PlayerPlaybackDiagnostics& stats) {
    if (stats.lastError) ++reports;
  });
  // At 600 ms apart the failures fall outside the throttle, so each gets its own log line.
  const auto out = failInARow(3, std::chrono::milliseconds(600), true);
  EXPECT_EQ(lineCount(out, "[Player] Scheduled decoder recovery keyframe request after decode failure frame="), 3);
  // The good keyframe took number 0, so the first failure is frame 1. The second number, 0, comes
  // from the scripted error itself.
  EXPECT_NE(out.find("frame=1 key=true: Decode failed frame 0: Decode timeout"), std::string::npos) << out;
  EXPECT_EQ(reports, 3);
  EXPECT_EQ(counters().decodeErrors.load(), 3U);
  EXPECT_EQ(decoder().resets, 3);
  EXPECT_EQ(decoders.size(), 1U);  // the failed decoder stays in use
  EXPECT_FALSE(model->published().undecodableStreamMessage.value());
}

TEST_F(VideoRoadRecoveryTest, ThreeFailuresWithinTheThrottleLogOnceButReportThrice) {
  int reports = 0;
  auto subscription = model->published().playbackStats.subscribe([&](const PlayerPlaybackDiagnostics& stats) {
    if (stats.lastError) ++reports;
  });
  // The three failures span 200 ms. Throttling holds back the log lines and keyframe requests,
  // while the diagnostics still report each failure.
  const auto out = failInARow(3, std::chrono::milliseconds(100), true);
  EXPECT_EQ(lineCount(out, "Scheduled decoder recovery"), 1);
  EXPECT_EQ(reports, 3);
  EXPECT_EQ(keyframeRequests, 1);
  EXPECT_TRUE(retryTaskExists());
}

TEST_F(VideoRoadRecoveryTest, FailureCadenceIsOneToThreeThenEveryThirtieth) {
  int reports = 0;
  auto subscription = model->published().playbackStats.subscribe([&](const PlayerPlaybackDiagnostics& stats) {
    if (stats.lastError) ++reports;
  });
  model->published().isPlaying.set(true);  // no chroma notice in the way
  const auto out = failInARow(30, std::chrono::milliseconds(600), true);
  // Of thirty failures, numbers 1, 2, 3 and 30 are reported, which makes four. The spacing is wide
  // enough that the throttle doesn't hide any of them.
  EXPECT_EQ(reports, 4);
  EXPECT_EQ(lineCount(out, "Scheduled decoder recovery"), 4);
  EXPECT_NE(out.find("frame=30 key=true"), std::string::npos);
  EXPECT_EQ(videoSnapshot().decodeRecovery.consecutiveFailures, 30U);
}

TEST_F(VideoRoadRecoveryTest, FourthKeyframeFailureShowsTheChromaNotice) {
  struct Case {
    std::optional<std::string> codec, chroma;
    std::optional<std::int64_t> depth;
    std::string description;
  };
  // The cases call the report directly and show how the description is put together: the known
  // parts are joined, and with none known it falls back to general words.
  const std::vector<Case> cases{{"HEVC", "4:2:2", 10, "HEVC 4:2:2 10-bit"},
                                {std::nullopt, std::nullopt, 10, "10-bit"},
                                {std::nullopt, std::nullopt, std::nullopt, "this stream"}};
  for (const auto& c : cases) {
    auto& state = model->published();
    // Cleared for each case, so a message left by the one before can't satisfy the check.
    state.undecodableStreamMessage.set(std::nullopt);
    state.streamCodecName.set(c.codec);
    state.streamChroma.set(c.chroma);
    state.streamBitDepth.set(c.depth);
    PlayerDecodeReports(*model->model()).reportUndecodableChroma(generation, attempt);
    EXPECT_EQ(state.undecodableStreamMessage.value(),
              "This device can't decode " + c.description +
                  ". Ask the host to set Chroma to 4:2:0 in QEL Streamer, then rejoin.");
  }
  model->published().undecodableStreamMessage.set(std::nullopt);
  // Three failures in a row stay below the limit. Together with the call below there are four, but
  // the good keyframe between them breaks the run.
  failInARow(3, std::chrono::milliseconds(600), true);
  EXPECT_FALSE(model->published().undecodableStreamMessage.value());
  failInARow(1, std::chrono::milliseconds(600), true);  // a decoded keyframe, then failure 1 again
  EXPECT_FALSE(model->published().undecodableStreamMessage.value());
}

TEST_F(VideoRoadRecoveryTest, FourthConsecutiveKeyframeFailureEvaluatesTheStream) {
  model->published().streamCodecName.set("HEVC");
  // Four keyframe failures without a success in between reach the limit. Only the codec name was
  // set, so the notice names HEVC with no chroma or depth.
  failInARow(4, std::chrono::milliseconds(600), true);
  EXPECT_EQ(model->published().undecodableStreamMessage.value(),
            "This device can't decode HEVC. Ask the host to set Chroma to 4:2:0 in QEL Streamer, then rejoin.");
}

TEST_F(VideoRoadRecoveryTest, AV1SessionFailureShowsTheAV1NoticeOnceAndPublishesCapabilities) {
  std::vector<std::int64_t> published;
  // Takes the place of the real publishing step and stores the depth, so the test can see how
  // often it ran and with what value.
  model->publishCodecCapabilities() = [&](std::optional<core::SessionType>, std::int64_t depth) -> asio::awaitable<void> {
    published.push_back(depth);
    co_return;
  };
  // Makes a non-null room pointer that owns nothing and points at no real room. It serves for
  // presence checks only and must not be dereferenced.
  model->session().state().room = std::shared_ptr<platform::room::Room>(
      std::shared_ptr<void>(), reinterpret_cast<platform::room::Room*>(&published));
  model->videoRoad().state().with(
      [](PlayerVideoState& video) { video.playbackVideoCodec.advertised = codecs::DecoderCodec::av1; });
  PlayerDecodeReports(*model->model()).evaluateUndecodableStream(generation, attempt, codecs::DecoderCodec::av1, true);
  rig.loop->runUntilIdle();
  // The same failure is reported again. The list below still has a single 8, so the capabilities
  // weren't published a second time.
  PlayerDecodeReports(*model->model()).evaluateUndecodableStream(generation, attempt, codecs::DecoderCodec::av1, true);
  rig.loop->runUntilIdle();
  EXPECT_EQ(model->published().undecodableStreamMessage.value(),
            "This device can\u2019t decode this AV1 stream. Set the source to HEVC or H.264.");
  EXPECT_EQ(published, std::vector<std::int64_t>{8});
  // Cleared before the vector it points at goes out of scope.
  model->session().state().room.reset();
}

TEST_F(VideoRoadRecoveryTest, RetryLoopStopsOnACleanKeyframe) {
  failInARow(1, std::chrono::milliseconds(0), true);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(retryTaskExists());
  // This request was made by the failure itself; the two retries bring the total to 3.
  EXPECT_EQ(keyframeRequests, 1);
  rig.loop->advance(std::chrono::milliseconds(1200));  // retries 1 and 2
  EXPECT_EQ(keyframeRequests, 3);
  // The script is empty by now, so this keyframe decodes and ends the recovery.
  ingest(true, 500'000);
  rig.loop->runUntilIdle();
  EXPECT_FALSE(retryTaskExists());
  rig.loop->advance(std::chrono::seconds(5));
  EXPECT_EQ(keyframeRequests, 3);
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Player] Retrying decoder recovery keyframe request attempt=2 after frame=1"), std::string::npos)
      << out;
}

TEST_F(VideoRoadRecoveryTest, RetryLoopRunsOutAfterEightRetries) {
  failInARow(1, std::chrono::milliseconds(0), true);
  ::testing::internal::CaptureStdout();
  rig.loop->advance(std::chrono::seconds(6));
  const auto out = ::testing::internal::GetCapturedStdout();
  // One request from the failure plus eight retries makes nine. The loop then ends by itself,
  // although no keyframe has arrived.
  EXPECT_EQ(keyframeRequests, 9);
  EXPECT_FALSE(retryTaskExists());
  EXPECT_EQ(lineCount(out, "[Player] Retrying"), 4);  // 1, 2, 3 and 8
  EXPECT_NE(out.find("attempt=8 after frame=1"), std::string::npos);
}

TEST_F(VideoRoadRecoveryTest, StaleLossEpochFailureIsNotCounted) {
  const auto epoch = videoSnapshot().decodeRecovery.lossEpoch;
  auto decoderRef = decoders.back();
  // Calls the handler directly with the current generation and attempt, so the epoch is the one
  // thing that doesn't match. The failure must then leave the decoder, the error counter and the
  // run of failures untouched.
  model->videoRoad().handleDecodeFailure(generation, epoch + 5, attempt, true, codecs::DecoderCodec::h264, decoderRef,
                                         9, DecodingError::decodeFailed(9, "x"));
  rig.loop->runUntilIdle();
  EXPECT_EQ(decoder().resets, 0);
  EXPECT_EQ(counters().decodeErrors.load(), 0U);
  EXPECT_EQ(videoSnapshot().decodeRecovery.consecutiveFailures, 0U);
}

}  // namespace
}  // namespace qel::app
