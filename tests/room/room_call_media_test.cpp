// A call through qel_room between two processes on synthetic sources: this
// test program is the subscriber, and runs itself again as the publisher
// (RoomCallPeer), which obeys the subscriber's data messages. Pictures carry
// their frame number, the microphone a tone with a click every second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "codecs/call/codec_call_media_engine.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/capture/synthetic_audio_source.hpp"
#include "platform/capture/synthetic_video_source.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/video_frame_sink.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "room_program_support.hpp"

namespace qel::room_server::testing {
namespace {

using platform::room::TrackSource;

// The same executable plays both sides of a call. The fixture starts a room server, connects the
// subscriber, then runs the executable again with this environment variable set, which turns the
// otherwise skipped RoomCallPeer test into the publisher. Commands travel as data messages through
// the room, while pictures and sound come back through the link to a NumberSink or to speakers
// captured in memory. Tests judge the frame numbers and samples collected there. Teardown sends
// "done", waits for the child, then releases room, link and device in that order.
constexpr const char* kCallPeerUrl = "QEL_ROOM_CALL_PEER_URL";
constexpr const char* kTopic = "call";

std::shared_ptr<codecs::CodecCallMediaEngine> syntheticMedia(std::shared_ptr<codecs::CallAudioOutput> output = {}) {
  codecs::CallMediaSettings settings;
  settings.synthetic = true;
  settings.screen = {640, 360, 10, 400'000, 4};
  settings.audioOutput = std::move(output);
  return std::make_shared<codecs::CodecCallMediaEngine>(std::move(settings));
}

// Heard nowhere: the publisher subscribes to nothing.
class Unheard final : public codecs::CallAudioOutput {
 public:
  std::unique_ptr<codecs::CallAudioPlayer> open(int, int) override { return nullptr; }
};

// Blocks until the completion callback has run; true means that it delivered a publication rather
// than an error.
bool switchSource(Client& client, TrackSource source, bool on) {
  return wait<std::shared_ptr<platform::room::LocalTrackPublication>>([&](auto done) {
           client.room->localParticipant()->setSourceEnabled(source, on, std::move(done));
         })
      .has_value();
}

// The publisher: camera, microphone and screen share on, then "<source>
// on|off" from "a" switches them, until "done".
TEST(RoomCallPeer, ActsAsThePublisher) {
  const char* url = std::getenv(kCallPeerUrl);
  // In an ordinary run of the whole program the variable is unset, so this test steps aside.
  if (!url) GTEST_SKIP() << "run by RoomCallMediaTest as its second process";
  platform::room::NetworkRoomLink link({.media = syntheticMedia(std::make_shared<Unheard>())});
  auto peer = connectClient(link, url, "token-peer");
  ASSERT_EQ(peer.room->connectionState(), platform::room::ConnectionState::connected);
  for (const auto source : {TrackSource::camera, TrackSource::microphone, TrackSource::screenShare}) {
    ASSERT_TRUE(switchSource(peer, source, true));
  }
  // Counts the messages already obeyed. Commands that arrive together are still taken one by one,
  // in order.
  std::size_t handled = 0;
  while (true) {
    // The long bound ends a publisher whose subscriber has gone away without sending "done".
    ASSERT_TRUE(test::eventually([&] { return peer.dataCount() > handled; }, 300s)) << "no word from the test";
    const auto command = peer.data[handled++];
    if (command == "a call done") return;
    // Entries read as sender, topic and text: "a call camera off" selects the camera and, lacking
    // the final " on", switches it off. Anything that names neither camera nor microphone counts
    // as the screen share.
    const auto source = command.starts_with("a call camera")       ? TrackSource::camera
                        : command.starts_with("a call microphone") ? TrackSource::microphone
                                                                    : TrackSource::screenShare;
    EXPECT_TRUE(switchSource(peer, source, command.ends_with(" on"))) << command;
  }
}

// Frame numbers of the pictures a track delivers; it can be made to block
// once, as a slow view would.
class NumberSink final : public platform::room::VideoFrameSink {
 public:
  void onVideoFrame(const std::shared_ptr<platform::PixelBuffer>& frame) override {
    const auto number = platform::capture::syntheticFrameNumber(*frame);
    std::chrono::milliseconds block{0};
    {
      const std::lock_guard lock(mutex_);
      // An unreadable picture is kept as -1, which makes rising fail instead of passing unnoticed.
      numbers_.push_back(number ? *number : -1);
      // Taking the duration and resetting it under the same lock makes the stall happen once.
      block = std::exchange(blockNext_, std::chrono::milliseconds(0));
    }
    if (block.count() > 0) {
      // The sleep is outside the lock, so the test can still read the counts while delivery is
      // held up.
      std::this_thread::sleep_for(block);
      const std::lock_guard lock(mutex_);
      // The size after the stall is the index that the next picture will get. The stalled picture
      // was stored before the sleep, so this is at least 1.
      unblockedAt_ = numbers_.size();
    }
  }
  std::vector<int> numbers() const {
    const std::lock_guard lock(mutex_);
    return numbers_;
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return numbers_.size();
  }
  void blockNext(std::chrono::milliseconds duration) {
    const std::lock_guard lock(mutex_);
    blockNext_ = duration;
  }
  std::optional<std::size_t> unblockedAt() const {
    const std::lock_guard lock(mutex_);
    return unblockedAt_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> numbers_;
  std::chrono::milliseconds blockNext_{0};
  std::optional<std::size_t> unblockedAt_;
};

// Numbers that rise, each picture read (none unreadable).
bool rising(const std::vector<int>& numbers, std::size_t from = 0) {
  // At least two numbers are needed from `from` on, so an empty or too short list fails. Gaps are
  // allowed: {3, 4, 7} passes, while {3, 3} and {3, -1} fail.
  if (numbers.size() <= from + 1) return false;
  for (std::size_t i = from + 1; i < numbers.size(); ++i) {
    if (numbers[i - 1] < 0 || numbers[i] <= numbers[i - 1]) return false;
  }
  return true;
}

class RoomCallMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server comes first because both clients need its URL.
    ASSERT_TRUE(server.start()) << server.process().err();
    speakers.captureToMemory(true);
    // The starting and maximum windows are both 32 KiB (32 << 10 = 32768 bytes), so the window has
    // no room to grow.
    link = std::make_unique<platform::room::NetworkRoomLink>(platform::room::NetworkRoomLinkOptions{
        .receiveWindowBytes = 32u << 10,
        .maximumReceiveWindowBytes = 32u << 10,
        .media = syntheticMedia(std::make_shared<codecs::EngineCallAudioOutput>(speakers, deviceQueue))});
    b = connectClient(*link, server.url(), "token-a", {true, 10});
    ::setenv(kCallPeerUrl, server.url().c_str(), 1);
    // The variable is set only around this start: the child inherits the URL, and the parent's own
    // environment is clean again afterwards. The filter keeps the child from running the fixture
    // tests and starting children of its own.
    peer = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/proc/self/exe", "--gtest_filter=RoomCallPeer.*"}, server.folder() / "call-peer");
    ::unsetenv(kCallPeerUrl);
    // The tests use track() without a null check, so all three subscriptions must exist before a
    // test body begins.
    ASSERT_TRUE(test::eventually([&] { return subscribed(TrackSource::camera) && subscribed(TrackSource::microphone) &&
                                              subscribed(TrackSource::screenShare); }))
        << peer->err();
  }

  void TearDown() override {
    if (b.room) {
      (void)b.publish("done", {kTopic, true, {"peer"}});
      // The child's exit code is nonzero if any of its expectations failed, so a switch that went
      // wrong over there fails the test here.
      if (peer) EXPECT_EQ(peer->wait(), 0) << peer->out() << peer->err();
    }
    // The players' engines stop on the speakers' queue before the speakers
    // go: the link waits for its rooms' media to end.
    b.room.reset();
    link.reset();
    // An empty task on a serial queue works as a barrier: when sync returns, the work queued
    // before it has run.
    deviceQueue.sync([] {});
    EXPECT_EQ(deviceQueue.sync([&] { return speakers.runningStreams(); }), 0);
  }

  // Null when the peer is not in the room or has no remote publication for the source; the screen
  // share test waits for exactly that.
  std::shared_ptr<platform::room::RemoteTrackPublication> track(TrackSource source) const {
    const auto participant = b.room->remoteParticipant("peer");
    if (!participant) return nullptr;
    return std::dynamic_pointer_cast<platform::room::RemoteTrackPublication>(participant->trackPublication(source));
  }
  bool subscribed(TrackSource source) const {
    const auto publication = track(source);
    return publication && publication->isSubscribed();
  }
  void tell(const std::string& command) { ASSERT_TRUE(b.publish(command, {kTopic, true, {"peer"}})); }

  std::vector<float> heardSince(std::size_t first) {
    // The samples are copied on the device's queue, where the capture is also read for its size. A
    // start beyond the end is clamped and gives an empty vector.
    return deviceQueue.sync([&] {
      const auto& all = speakers.capturedSamples();
      return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end());
    });
  }
  std::size_t heardCount() {
    return deviceQueue.sync([&] { return speakers.capturedSamples().size(); });
  }

  RoomProgram server;
  // The subscriber's speakers: a device in memory at 48 kHz mono, on its
  // own queue (the engine's controller), paced by the real clock.
  platform::SerialQueue deviceQueue{"qel.test.speakers", "test-speakers"};
  // Declared after the queue it uses and before the link whose players use it, so that destruction
  // in reverse order keeps each alive long enough.
  platform::audio::VirtualAudioDevice speakers{deviceQueue, {.name = "Test Speakers", .channels = 1}};
  // With a small window, so that a subscriber that stops reading is soon
  // behind at the service.
  std::unique_ptr<platform::room::NetworkRoomLink> link;
  Client b;
  std::unique_ptr<test::ChildProcess> peer;
};

TEST_F(RoomCallMediaTest, PicturesFlowUntilMutedAndAnUnpublishedShareGoes) {
  auto camera = std::make_shared<NumberSink>();
  auto screen = std::make_shared<NumberSink>();
  track(TrackSource::camera)->addVideoSink(camera);
  track(TrackSource::screenShare)->addVideoSink(screen);
  ASSERT_TRUE(test::eventually([&] { return camera->count() >= 30 && screen->count() >= 5; }));
  EXPECT_TRUE(rising(camera->numbers())) << "the camera's pictures, in order and readable";
  EXPECT_TRUE(rising(screen->numbers()));

  tell("camera off");
  ASSERT_TRUE(test::eventually([&] { return track(TrackSource::camera)->isMuted(); }));
  std::this_thread::sleep_for(1s);  // what was under way arrives
  const auto afterMute = camera->count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(camera->count(), afterMute) << "no picture of a muted camera";

  tell("camera on");
  // The count stood still while muted, so ten more pictures can only come from the camera being on
  // again.
  ASSERT_TRUE(test::eventually([&] { return camera->count() >= afterMute + 10; }))
      << "the camera comes back (its subscriber asks for a keyframe)";

  tell("screen off");
  // Unlike a muted camera, whose publication stays, a share that is switched off disappears
  // altogether.
  ASSERT_TRUE(test::eventually([&] { return track(TrackSource::screenShare) == nullptr; }));
  const auto shareEnded = screen->count();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(screen->count(), shareEnded);
}

TEST_F(RoomCallMediaTest, TheToneIsHeardAtVolumeOneWithClicksASecondApartAndNothingAtZero) {
  const auto microphone = track(TrackSource::microphone);
  std::this_thread::sleep_for(1s);  // the first packets prime the speakers
  const auto start = heardCount();
  std::this_thread::sleep_for(4s);
  const auto samples = heardSince(start);
  // Four seconds at 48 kHz are 192000 samples; asking for 144000 leaves a second of slack.
  ASSERT_GE(samples.size(), std::size_t{3 * 48000}) << "the speakers kept playing";

  // Clicks: peaks far above the tone, each its own second.
  std::vector<std::size_t> clicks;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) < 0.6f) continue;
    // Peaks within 4800 samples (100 ms) of a recorded click belong to it: peaks at 1000, 1003 and
    // 49000 give clicks at 1000 and 49000.
    if (clicks.empty() || i - clicks.back() > 4800) clicks.push_back(i);
  }
  ASSERT_GE(clicks.size(), std::size_t{3});
  for (std::size_t i = 1; i < clicks.size(); ++i) {
    // The tolerance is 15 percent, so gaps from 40800 to 55200 samples pass.
    EXPECT_NEAR(static_cast<double>(clicks[i] - clicks[i - 1]), 48000.0, 7200.0) << "click " << i;
  }
  // The tone between them: a quarter of full scale, about 0.18 RMS.
  double squares = 0;
  std::size_t counted = 0;
  // Leaves out 50 ms beside each click so that the peaks don't raise the average. Recorded clicks
  // lie more than 4800 samples apart, so the range is never empty and the division below has a
  // nonzero count.
  for (std::size_t i = clicks[0] + 2400; i < clicks[1] - 2400; ++i) {
    squares += static_cast<double>(samples[i]) * samples[i];
    ++counted;
  }
  // A sine of amplitude 0.25 has an RMS of 0.25 / √2, about 0.177; the lower bound leaves room for
  // coding loss.
  EXPECT_GT(std::sqrt(squares / static_cast<double>(counted)), 0.1);
  // Measured from what arrives: the publisher speaks, over a clean path.
  const auto publisher = b.room->remoteParticipant("peer");
  EXPECT_TRUE(test::eventually([&] { return publisher->isSpeaking() && publisher->audioLevel() > 0.1f; }, 10s));
  EXPECT_TRUE(test::eventually(
      [&] { return publisher->connectionQuality() == platform::room::ConnectionQuality::excellent; }, 10s));

  microphone->setVolume(0);
  std::this_thread::sleep_for(1s);  // what the speakers held at volume 1 plays out
  const auto from = heardCount();
  std::this_thread::sleep_for(2s);
  const auto silent = heardSince(from);
  // Samples must keep arriving at volume zero: silence is played, not a stopped stream. This also
  // guarantees that max_element has something to point to.
  ASSERT_GE(silent.size(), std::size_t{48000});
  EXPECT_EQ(*std::ranges::max_element(silent, {}, [](float s) { return std::abs(s); }), 0.0f);

  microphone->setVolume(1);
  ASSERT_TRUE(test::eventually([&] {
    // Starts right after the stretch already found silent, so only newly played sound can satisfy
    // the condition.
    const auto again = heardSince(from + silent.size());
    return std::ranges::any_of(again, [](float s) { return std::abs(s) > 0.1f; });
  }, 10s));
}

TEST_F(RoomCallMediaTest, ASlowSubscriberCostsTheServiceBoundedMemoryAndRecoversWithAKeyframe) {
  auto camera = std::make_shared<NumberSink>();
  track(TrackSource::camera)->addVideoSink(camera);
  ASSERT_TRUE(test::eventually([&] { return camera->count() >= 30; }));
  // Taken once the call is running, so that the cost of setting it up is not counted as growth.
  const auto residentBefore = server.residentKiB();

  camera->blockNext(2s);
  ASSERT_TRUE(test::eventually([&] { return camera->unblockedAt().has_value(); }));
  const auto unblocked = *camera->unblockedAt();
  ASSERT_TRUE(test::eventually([&] { return camera->count() >= unblocked + 30; }, 30s))
      << "pictures come again after the stall";

  const auto numbers = camera->numbers();
  // The service dropped what the stalled subscriber could not take, and the
  // picture started again from a keyframe: numbers jump, then rise again.
  bool jumped = false;
  for (std::size_t i = unblocked; i < numbers.size(); ++i) {
    // Small gaps don't count: 60 to 62 is no jump, 60 to 95 is. Index i - 1 is valid because
    // `unblocked` is at least 1.
    if (numbers[i] - numbers[i - 1] > 5) jumped = true;
  }
  EXPECT_TRUE(jumped) << "units were dropped rather than queued";
  // Only the last 20 pictures must rise without an unreadable one. The wait above ensured at least
  // 30 after the stall, so the subtraction can't wrap.
  EXPECT_TRUE(rising(numbers, numbers.size() - 20));
  EXPECT_NE(server.process().err().find("is behind: dropping"), std::string::npos) << server.process().err();
  // The figures are in KiB, so the allowance is 16 MiB.
  EXPECT_LT(server.residentKiB(), residentBefore + 16 * 1024) << "the service's memory stays bounded";
}

TEST_F(RoomCallMediaTest, OwnCameraPreviewReachesTheLocalPublicationsSinks) {
  ASSERT_TRUE(switchSource(b, TrackSource::camera, true));
  const auto own = std::dynamic_pointer_cast<platform::room::LocalTrackPublication>(
      b.room->localParticipant()->trackPublication(TrackSource::camera));
  ASSERT_TRUE(own);
  auto preview = std::make_shared<NumberSink>();
  own->addVideoSink(preview);
  ASSERT_TRUE(test::eventually([&] { return preview->count() >= 10; }));
  EXPECT_TRUE(rising(preview->numbers()));
  own->removeVideoSink(preview.get());
  const auto removed = preview->count();
  std::this_thread::sleep_for(500ms);
  // One picture may already have been on its way to the sink when it was removed.
  EXPECT_LE(preview->count(), removed + 1);
}

}  // namespace
}  // namespace qel::room_server::testing
