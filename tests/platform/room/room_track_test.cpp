// Camera, microphone and screen share: switches, publications,
// subscriptions, volume and pictures.
#include <gtest/gtest.h>

#include "platform/media/pixel_buffer.hpp"
#include "room_test_fixture.hpp"

namespace qel::platform::room {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

// Keeps each delivered picture alive, so a test can count pictures and still read their pixels
// afterwards.
class FrameCounter final : public VideoFrameSink {
 public:
  void onVideoFrame(const std::shared_ptr<PixelBuffer>& frame) override { frames.push_back(frame); }
  std::vector<std::shared_ptr<PixelBuffer>> frames;
};

TEST_P(RoomTest, SwitchesPublishMuteAndUnpublishAsCallClientsExpect) {
  auto caller = join("caller");
  auto watcher = join("watcher");
  const auto camera = setSource(caller, TrackSource::camera, true);
  ASSERT_TRUE(camera && *camera);
  EXPECT_EQ((*camera)->kind(), TrackKind::video);
  EXPECT_TRUE((*camera)->sid().starts_with("TR_"));
  ASSERT_TRUE(setSource(caller, TrackSource::microphone, true));
  ASSERT_TRUE(setSource(caller, TrackSource::screenShare, true));
  EXPECT_EQ(caller.events->take(),
            (Lines{"local published camera", "local published microphone", "local published screen share"}));
  EXPECT_EQ(watcher.events->take(),
            (Lines{"published caller camera", "published caller microphone", "published caller screen share"}));

  // Camera and microphone mute; the screen share ends.
  const auto off = setSource(caller, TrackSource::camera, false);
  ASSERT_TRUE(off && *off);
  EXPECT_TRUE((*off)->isMuted());
  // Compares pointers: muting keeps the publication object, so a caller may hold on to it across
  // an off and on again.
  EXPECT_EQ(*off, *camera) << "the same publication, muted";
  const auto shareOff = setSource(caller, TrackSource::screenShare, false);
  ASSERT_TRUE(shareOff);
  // Success with a null publication: the share was unpublished, so there is none to return.
  EXPECT_EQ(*shareOff, nullptr);
  // The camera publication still exists, so switching on unmutes it and no second publish event
  // appears.
  ASSERT_TRUE(setSource(caller, TrackSource::camera, true));
  EXPECT_EQ(watcher.events->take(),
            (Lines{"muted caller camera", "unpublished caller screen share", "unmuted caller camera"}));
  EXPECT_EQ(caller.events->take(), (Lines{"muted me camera", "local unpublished screen share", "unmuted me camera"}));
  const auto seen = watcher.room->remoteParticipant("caller");
  EXPECT_EQ(seen->trackPublications().size(), 2u);
  EXPECT_EQ(seen->trackPublication(TrackSource::microphone)->kind(), TrackKind::audio);
}

TEST_P(RoomTest, ANewcomerHearsOfTracksAlreadyPublished) {
  auto caller = join("caller");
  ASSERT_TRUE(setSource(caller, TrackSource::camera, true));
  const auto token = grant("late");
  auto late = makeClient("late");
  // Connects by hand because join() would empty the recorder and passes false as the first option;
  // with true here, the published camera is subscribed without a call to setSubscribed().
  ASSERT_TRUE(await<void>([&](auto done) { late.room->connect(url(), token, {true, 3}, std::move(done)); }));
  EXPECT_EQ(late.events->take(), (Lines{"state connecting", "state connected", "connected", "published caller camera",
                                        "subscribed caller camera"}));
}

TEST_F(LoopbackRoomTest, SwitchesFailOrWaitAsTheServiceSays) {
  ParticipantPermissions noMedia;
  noMedia.canPublish = false;
  auto viewer = join("viewer", noMedia);
  auto caller = join("caller");
  const auto refused = setSource(viewer, TrackSource::microphone, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), RoomErrorCode::notPermitted);
  EXPECT_TRUE(setSource(viewer, TrackSource::microphone, false)) << "switching off needs no right";

  service->failNextSwitches(kRoom, "caller", 1);
  // The armed failure is used up by this one switch: the delayed switch below succeeds.
  const auto failed = setSource(caller, TrackSource::camera, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), RoomErrorCode::switchFailed);
  EXPECT_EQ(caller.room->localParticipant()->trackPublication(TrackSource::camera), nullptr);

  service->delayNextSwitches(kRoom, "caller", 1, milliseconds(500));
  std::optional<RoomResult<std::shared_ptr<LocalTrackPublication>>> result;
  // Started directly rather than through setSource(), whose await() would sit for its 30 real
  // seconds: the answer comes only when the virtual clock moves. settle() leaves the clock where
  // it is, so the result stays empty until advance() covers the full 500 ms.
  caller.room->localParticipant()->setCameraEnabled(true, [&](auto r) { result = std::move(r); });
  settle();
  EXPECT_FALSE(result.has_value());
  executor.advance(milliseconds(500));
  ASSERT_TRUE(result.has_value() && result->has_value());

  // Never connected, so the switch has no room to go to and must fail by its answer rather than go
  // unanswered.
  auto outsider = makeClient("outsider");
  const auto notConnected = setSource(outsider, TrackSource::camera, true);
  ASSERT_FALSE(notConnected);
  EXPECT_EQ(notConnected.error().code(), RoomErrorCode::notConnected);
}

TEST_F(LoopbackRoomTest, ASubscribedVideoTrackDeliversPicturesUntilItStops) {
  auto caller = join("caller");
  auto watcher = join("watcher");
  ASSERT_TRUE(setSource(caller, TrackSource::camera, true));
  // Taken after the camera is on: at(0) throws while the caller has no publication.
  const auto publication = watcher.room->remoteParticipant("caller")->remotePublications().at(0);
  auto sink = std::make_shared<FrameCounter>();
  publication->addVideoSink(sink);
  // The second add of the same sink must change nothing: registered twice, it would hold 6
  // pictures below instead of 3.
  publication->addVideoSink(sink);
  // 200 ms covers three 66 ms frame intervals (198 ms), so pictures would have shown up by now if
  // sinks were fed without a subscription.
  executor.advance(milliseconds(200));
  EXPECT_TRUE(sink->frames.empty()) << "no pictures before a subscription";

  ASSERT_TRUE(await<void>([&](auto done) { publication->setSubscribed(true, std::move(done)); }));
  EXPECT_TRUE(publication->isSubscribed());
  executor.advance(milliseconds(66 * 3));
  ASSERT_EQ(sink->frames.size(), 3u) << "one picture per frame interval, to each sink once";
  EXPECT_EQ(sink->frames[0]->width(), 64);
  // Compares the first row, 64 pixels of 4 bytes: successive pictures must differ, so a repeated
  // frame is noticed.
  EXPECT_NE(0, std::memcmp(sink->frames[0]->baseAddress(0), sink->frames[1]->baseAddress(0), 64 * 4));

  // Muted: no pictures; unmuted: pictures again.
  ASSERT_TRUE(setSource(caller, TrackSource::camera, false));
  // Cleared after the mute has settled, so only pictures sent while muted would count.
  sink->frames.clear();
  executor.advance(milliseconds(66 * 3));
  EXPECT_TRUE(sink->frames.empty());
  ASSERT_TRUE(setSource(caller, TrackSource::camera, true));
  // One interval is enough for the first picture after unmuting, and no backlog from the muted
  // time may come with it.
  executor.advance(milliseconds(66));
  EXPECT_EQ(sink->frames.size(), 1u);

  ASSERT_TRUE(await<void>([&](auto done) { publication->setSubscribed(false, std::move(done)); }));
  sink->frames.clear();
  executor.advance(milliseconds(66 * 3));
  EXPECT_TRUE(sink->frames.empty());
  EXPECT_EQ(watcher.events->take(), (Lines{"published caller camera", "subscribed caller camera", "muted caller camera",
                                           "unmuted caller camera", "unsubscribed caller camera"}));
}

TEST_F(LoopbackRoomTest, TheTestGivesTheCameraItsPictures) {
  auto caller = join("caller");
  auto watcher = join("watcher");
  // Set before the share starts, so its first picture already comes from here. The index goes into
  // the first byte, which lets the test tell pictures apart; the size, 16 by 8, differs from the
  // 64 wide pictures a camera delivers with no source set.
  service->setVideoSource(kRoom, "caller", TrackSource::screenShare, [](std::uint64_t index) {
    auto buffer = PixelBuffer::create(kCVPixelFormatType_32BGRA, 16, 8);
    (*buffer)->baseAddress(0)[0] = static_cast<std::uint8_t>(index);
    return *buffer;
  });
  ASSERT_TRUE(setSource(caller, TrackSource::screenShare, true));
  const auto publication = watcher.room->remoteParticipant("caller")->remotePublications().at(0);
  auto sink = std::make_shared<FrameCounter>();
  publication->addVideoSink(sink);
  ASSERT_TRUE(await<void>([&](auto done) { publication->setSubscribed(true, std::move(done)); }));
  executor.advance(milliseconds(66 * 2));
  ASSERT_EQ(sink->frames.size(), 2u);
  EXPECT_EQ(sink->frames[1]->width(), 16);
  // Indices count from 0, so the second picture carries 1.
  EXPECT_EQ(sink->frames[1]->baseAddress(0)[0], 1);

  // The share ends: unsubscribed, then unpublished, and no more pictures.
  ASSERT_TRUE(setSource(caller, TrackSource::screenShare, false));
  executor.advance(milliseconds(66 * 2));
  EXPECT_EQ(sink->frames.size(), 2u);
  EXPECT_EQ(watcher.events->take(), (Lines{"published caller screen share", "subscribed caller screen share",
                                           "unsubscribed caller screen share", "unpublished caller screen share"}));
}

TEST_F(LoopbackRoomTest, TheLocalCameraPreviewsItsOwnPicturesToItsSinks) {
  auto caller = join("caller");
  // Each picture carries its frame number in its first byte.
  service->setVideoSource(kRoom, "caller", TrackSource::camera, [](std::uint64_t index) {
    auto buffer = PixelBuffer::create(kCVPixelFormatType_32BGRA, 16, 8);
    (*buffer)->baseAddress(0)[0] = static_cast<std::uint8_t>(index);
    return *buffer;
  });
  const auto camera = setSource(caller, TrackSource::camera, true);
  ASSERT_TRUE(camera && *camera);
  auto sink = std::make_shared<FrameCounter>();
  auto other = std::make_shared<FrameCounter>();
  (*camera)->addVideoSink(sink);
  (*camera)->addVideoSink(sink);
  (*camera)->addVideoSink(other);
  executor.advance(milliseconds(66 * 3));
  ASSERT_EQ(sink->frames.size(), 3u) << "no subscription needed, and each sink once";
  // Bytes 0, 1, 2 in order show that no picture was skipped, repeated or swapped.
  for (std::size_t i = 0; i < sink->frames.size(); ++i) EXPECT_EQ(sink->frames[i]->baseAddress(0)[0], i);

  // Muted: nothing; a removed sink hears nothing more while the others do.
  ASSERT_TRUE(setSource(caller, TrackSource::camera, false));
  sink->frames.clear();
  executor.advance(milliseconds(66 * 2));
  EXPECT_TRUE(sink->frames.empty());
  ASSERT_TRUE(setSource(caller, TrackSource::camera, true));
  (*camera)->removeVideoSink(sink.get());
  // It already holds pictures from before the mute, which would spoil the count of 2.
  other->frames.clear();
  executor.advance(milliseconds(66 * 2));
  EXPECT_TRUE(sink->frames.empty());
  ASSERT_EQ(other->frames.size(), 2u);
  // Only the order is checked, so the test does not depend on whether the index ran on while the
  // camera was muted.
  EXPECT_GT(other->frames[1]->baseAddress(0)[0], other->frames[0]->baseAddress(0)[0]);

  // A sink that is gone is dropped, not called.
  other.reset();
  // The test's last reference is gone; two more intervals run although this sink was added to the
  // publication and never removed.
  executor.advance(milliseconds(66 * 2));
}

TEST_P(RoomTest, SubscriptionsNeedTheRightAndATrackAndCarryAVolume) {
  auto caller = join("caller");
  ParticipantPermissions noSubscribe;
  noSubscribe.canSubscribe = false;
  auto blind = join("blind", noSubscribe);
  auto listener = join("listener");
  ASSERT_TRUE(setSource(caller, TrackSource::microphone, true));

  const auto refused = await<void>([&](auto done) {
    // The publication is visible without the right to subscribe; the right matters only when
    // subscribing.
    blind.room->remoteParticipant("caller")->remotePublications().at(0)->setSubscribed(true, std::move(done));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), RoomErrorCode::notPermitted);

  const auto microphone = listener.room->remoteParticipant("caller")->remotePublications().at(0);
  ASSERT_TRUE(await<void>([&](auto done) { microphone->setSubscribed(true, std::move(done)); }));
  microphone->setVolume(0);
  // setVolume() takes no callback, so the executor has to run before the service can be asked for
  // the value. Zero is a valid volume, stored on both sides.
  settle();
  EXPECT_EQ(microphone->volume(), 0);
  EXPECT_EQ(service->volume(kRoom, "listener", microphone->sid()), 0);

  // The caller leaves: the stale publication can no longer be subscribed.
  caller.room.reset();
  settle();
  // This publication was subscribed before, so the answer may not rest on that earlier success:
  // its track went with the caller.
  const auto gone = await<void>([&](auto done) { microphone->setSubscribed(true, std::move(done)); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), RoomErrorCode::subscribeFailed);
}

}  // namespace
}  // namespace qel::platform::room
