// The network backend's call media seen from the room layer, with an engine
// that codes nothing: which units reach whom through the service, keyframe
// requests, switches and subscriptions as the engine hears them, and
// pictures routed to remote and local sinks.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/room/network/call_media.hpp"
#include "room_test_fixture.hpp"

namespace qel::platform::room {
namespace {

// What one connection's engine heard, and its way back.
struct Heard {
  std::mutex mutex;
  // Set in makeSession before the engine shares this object, and not reassigned afterwards, so it
  // is used without the mutex.
  CallMediaOutlet outlet;
  std::vector<std::string> lines;           // guarded by mutex
  std::vector<std::uint32_t> videoUnits;    // sequences, guarded by mutex
  std::vector<std::uint32_t> audioUnits;    // guarded by mutex
  std::string lastParticipant;              // guarded by mutex

  void note(std::string line) {
    const std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Searches everything heard so far. Lines are not removed, so waiting for one proves something
  // only if it was not noted earlier in the test.
  bool saw(const std::string& line) {
    const std::lock_guard lock(mutex);
    return std::ranges::find(lines, line) != lines.end();
  }
  std::size_t units(TrackKind kind) {
    const std::lock_guard lock(mutex);
    return kind == TrackKind::video ? videoUnits.size() : audioUnits.size();
  }
};

// Writes each call into the shared Heard, which the engine also holds, so a test can still read it
// after the room layer has destroyed the session.
class Session final : public CallMediaSession {
 public:
  explicit Session(std::shared_ptr<Heard> heard) : heard_(std::move(heard)) {}
  // A missing track SID is noted as " gone": a camera muted with its track kept gives "camera
  // off", a screen share whose track was removed gives "screen share off gone".
  void setSending(TrackSource source, std::optional<std::string> trackSid, bool on) override {
    heard_->note(std::string(trackSourceName(source)) + (on ? " on" : " off") + (trackSid ? "" : " gone"));
  }
  void keyframeRequested(TrackSource source) override {
    heard_->note("keyframe " + std::string(trackSourceName(source)));
  }
  // Keeps the sequence and the sender, not the payload. It takes the lock itself because it
  // changes two fields that must be seen together.
  void received(const std::string&, const std::string& participantSid, TrackKind kind,
                wire::MediaFrame frame) override {
    const std::lock_guard lock(heard_->mutex);
    (kind == TrackKind::video ? heard_->videoUnits : heard_->audioUnits).push_back(frame.sequence);
    heard_->lastParticipant = participantSid;
  }
  void ended(const std::string& trackSid) override { heard_->note("ended " + trackSid); }
  // std::to_string prints a double with six decimals, so volume 0 is noted as "0.000000".
  void setVolume(const std::string& trackSid, double volume) override {
    heard_->note("volume " + trackSid + " " + std::to_string(volume));
  }

 private:
  std::shared_ptr<Heard> heard_;
};

// Sessions in the order the clients were made.
class Engine final : public CallMediaEngine {
 public:
  // The outlet is stored before the Heard joins the list, so a test that finds a session can use
  // its outlet at once.
  std::unique_ptr<CallMediaSession> makeSession(CallMediaOutlet outlet) override {
    auto heard = std::make_shared<Heard>();
    heard->outlet = std::move(outlet);
    const std::lock_guard lock(mutex_);
    sessions_.push_back(heard);
    return std::make_unique<Session>(heard);
  }
  // Null while that client's session has not been made; the fixture's heard() polls until it is
  // there.
  std::shared_ptr<Heard> session(std::size_t index) {
    const std::lock_guard lock(mutex_);
    return index < sessions_.size() ? sessions_[index] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Heard>> sessions_;
};

class CountingSink final : public VideoFrameSink {
 public:
  void onVideoFrame(const std::shared_ptr<PixelBuffer>&) override { ++frames; }
  int frames = 0;  // on the room's strand: the test's executor
};

// The payload is 300 equal bytes, since nothing decodes it. The third field grows by 1000 a unit,
// so sequence 3 carries 3000.
wire::MediaFrame unit(std::uint32_t sequence, bool keyframe = false) {
  return {keyframe, sequence, 1000u * sequence, std::make_shared<const std::vector<std::uint8_t>>(300, 0x42)};
}

class NetworkRoomMediaTest : public ::testing::Test, public RoomFixture {
 protected:
  NetworkRoomMediaTest() : RoomFixture(Backend::network) {
    // Replaces the base fixture's link with one that uses this engine. It has to happen in the
    // body: members of this class do not exist yet while RoomFixture is constructed, and clients
    // joined later must find the new link.
    link_ = std::make_unique<NetworkRoomLink>(NetworkRoomLinkOptions{.media = engine});
  }

  // The index follows the order of the joins, so 0 is the first client. The lookup sits inside the
  // condition so that the session found by the last poll is the one returned.
  std::shared_ptr<Heard> heard(std::size_t index) {
    std::shared_ptr<Heard> found;
    settleUntil([&] { return (found = engine->session(index)) != nullptr; });
    return found;
  }

  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
};

TEST_F(NetworkRoomMediaTest, UnitsReachOnlySubscribersAndKeyframeRequestsReachThePublisher) {
  auto a = join("a");
  auto b = join("b", {}, {}, {true, 3});
  auto c = join("c");  // subscribes to nothing
  const auto publisher = heard(0);
  const auto subscriber = heard(1);
  const auto bystander = heard(2);

  const auto camera = setSource(a, TrackSource::camera, true);
  // Two checks: the call succeeded, and it returned a publication rather than null.
  ASSERT_TRUE(camera && *camera);
  ASSERT_TRUE(settleUntil([&] { return publisher->saw("camera on"); }));
  const auto remote = std::dynamic_pointer_cast<RemoteTrackPublication>(
      b.room->remoteParticipant("a")->trackPublication(TrackSource::camera));
  ASSERT_TRUE(settleUntil([&] { return remote->isSubscribed(); }));
  settle();

  // Sequences 0 to 4, with only the first marked as a keyframe.
  for (std::uint32_t i = 0; i < 5; ++i) publisher->outlet.send(TrackSource::camera, unit(i, i == 0));
  ASSERT_TRUE(settleUntil([&] { return subscriber->units(TrackKind::video) == 5; }));
  {
    // The fields are read directly here, so the test takes the lock. The block ends before units()
    // and saw() are called again, which lock the same non-recursive mutex and would deadlock.
    const std::lock_guard lock(subscriber->mutex);
    EXPECT_EQ(subscriber->videoUnits, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(subscriber->lastParticipant, a.room->localParticipant()->sid());
  }
  // Five units and one subscriber make five forwards.
  EXPECT_EQ(server_->counters().mediaForwarded, 5u);

  // The subscriber names the track by its SID; the publisher's engine hears the request by source.
  subscriber->outlet.wantKeyframe((*camera)->sid());
  ASSERT_TRUE(settleUntil([&] { return publisher->saw("keyframe camera"); }));

  // The microphone's packets ride datagrams.
  ASSERT_TRUE(setSource(a, TrackSource::microphone, true));
  const auto microphone = std::dynamic_pointer_cast<RemoteTrackPublication>(
      b.room->remoteParticipant("a")->trackPublication(TrackSource::microphone));
  ASSERT_TRUE(settleUntil([&] { return microphone && microphone->isSubscribed(); }));
  settle();
  publisher->outlet.send(TrackSource::microphone, unit(0, true));
  ASSERT_TRUE(settleUntil([&] { return subscriber->units(TrackKind::audio) == 1; }));
  microphone->setVolume(0);
  ASSERT_TRUE(settleUntil([&] { return subscriber->saw("volume " + microphone->sid() + " 0.000000"); }));

  // Muted: the engine stops, and a unit sent meanwhile reaches nobody.
  ASSERT_TRUE(setSource(a, TrackSource::camera, false));
  ASSERT_TRUE(settleUntil([&] { return publisher->saw("camera off"); }));
  // A keyframe, so the mute is what keeps it back and not a missing keyframe. The subscriber's
  // count has to stay at 5.
  publisher->outlet.send(TrackSource::camera, unit(5, true));
  settle();
  EXPECT_EQ(subscriber->units(TrackKind::video), 5u);
  // Checked after both camera and microphone units were sent, so it covers both paths.
  EXPECT_EQ(bystander->units(TrackKind::video) + bystander->units(TrackKind::audio), 0u);

  ASSERT_TRUE(await<void>([&](auto done) { remote->setSubscribed(false, std::move(done)); }));
  ASSERT_TRUE(settleUntil([&] { return subscriber->saw("ended " + remote->sid()); }));
  // Turning the screen share off removes its track, where turning the camera off only muted it;
  // hence "gone" in the line awaited.
  ASSERT_TRUE(setSource(a, TrackSource::screenShare, true));
  ASSERT_TRUE(setSource(a, TrackSource::screenShare, false));
  ASSERT_TRUE(settleUntil([&] { return publisher->saw("screen share off gone"); }));
}

TEST_F(NetworkRoomMediaTest, PicturesReachTheRemoteAndTheLocalPublicationsSinks) {
  auto a = join("a");
  auto b = join("b", {}, {}, {true, 3});
  const auto publisher = heard(0);
  const auto subscriber = heard(1);
  const auto own = *setSource(a, TrackSource::camera, true);
  const auto remote = std::dynamic_pointer_cast<RemoteTrackPublication>(
      b.room->remoteParticipant("a")->trackPublication(TrackSource::camera));
  ASSERT_TRUE(settleUntil([&] { return remote->isSubscribed(); }));

  auto preview = std::make_shared<CountingSink>();
  auto seen = std::make_shared<CountingSink>();
  own->addVideoSink(preview);
  own->addVideoSink(preview);  // once only
  remote->addVideoSink(seen);
  const auto picture = std::shared_ptr<PixelBuffer>(*PixelBuffer::create(kCVPixelFormatType_32BGRA, 8, 8));
  for (int i = 0; i < 3; ++i) {
    // The SID picks the publication: the publisher's own one feeds the preview, the subscriber's
    // remote one feeds the other sink.
    publisher->outlet.picture(own->sid(), picture);
    subscriber->outlet.picture(remote->sid(), picture);
  }
  // Three pictures a side. Had the second addVideoSink counted, the preview would have reached 6.
  ASSERT_TRUE(settleUntil([&] { return preview->frames == 3 && seen->frames == 3; }));
  // Sinks are removed by raw pointer, which serves as their identity. From here neither picture
  // has a sink to go to: one has lost its sink, the other names an unknown track, so both counts
  // stay at 3.
  own->removeVideoSink(preview.get());
  publisher->outlet.picture(own->sid(), picture);
  subscriber->outlet.picture("TR_unknown", picture);
  settle();
  EXPECT_EQ(preview->frames, 3);
  EXPECT_EQ(seen->frames, 3);
}

}  // namespace
}  // namespace qel::platform::room
