// The view model's call controls on a network room through the development
// room service, with media: the speaker's synthetic camera and microphone
// reach the viewer, whose call audio gate decides what is heard, and the
// viewer's camera, switched on by the view model, reaches the speaker. The
// view model's loop is the test's executor, run while real time passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.hpp"
#include "app/call/player_call.hpp"
#include "app/support/player_model_parts.hpp"
#include "codecs/call/codec_call_media_engine.hpp"
#include "conference/call/participant_tracker.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/capture/synthetic_video_source.hpp"
#include "platform/room/network/network_room_link.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"
#include "platform/room/video_frame_sink.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "room/local_room_service.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using platform::room::Room;
using platform::room::TrackSource;

// Puts a speaker and a viewer into one room of a local room service and checks what crosses
// between them, at a virtual loudspeaker and at video sinks. SetUp connects the speaker with
// blocking waits, then the viewer on the test's manual executor, and hands the viewer's room to
// the model, its participant tracker and its call audio gate. The viewer's side and the model
// advance only while that executor is run, so the tests poll through runUntil. Captured sound is
// read on deviceQueue. Unheard opens no player, so the loudspeaker carries the viewer's sound
// alone.
class Unheard final : public codecs::CallAudioOutput {
 public:
  std::unique_ptr<codecs::CallAudioPlayer> open(int, int) override { return nullptr; }
};

// Each link gets an engine of its own; the two differ only in the output, the virtual loudspeaker
// for the viewer and Unheard for the speaker.
std::shared_ptr<codecs::CodecCallMediaEngine> syntheticMedia(std::shared_ptr<codecs::CallAudioOutput> output) {
  codecs::CallMediaSettings settings;
  settings.synthetic = true;
  settings.audioOutput = std::move(output);
  return std::make_shared<codecs::CodecCallMediaEngine>(std::move(settings));
}

// Keeps the number read from each frame in order of arrival. The lock lets the test poll while
// frames are delivered, and numbers() returns a copy that later frames do not change.
class NumberSink final : public platform::room::VideoFrameSink {
 public:
  void onVideoFrame(const std::shared_ptr<platform::PixelBuffer>& frame) override {
    const auto number = platform::capture::syntheticFrameNumber(*frame);
    const std::lock_guard lock(mutex_);
    // An unreadable frame is kept as -1, so that rising() fails on it instead of the frame going
    // unnoticed.
    numbers_.push_back(number ? *number : -1);
  }
  std::vector<int> numbers() const {
    const std::lock_guard lock(mutex_);
    return numbers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> numbers_;
};

// Skipped frames are allowed, repeats and steps back are not: 3, 5, 9 passes, 3, 3 fails, and 3,
// -1 fails because -1 is not above 3. Fewer than two numbers show no order and give false.
bool rising(const std::vector<int>& numbers) {
  if (numbers.size() < 2) return false;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    // The test for a negative predecessor catches an unreadable first frame: -1, 4 would otherwise
    // count as rising.
    if (numbers[i - 1] < 0 || numbers[i] <= numbers[i - 1]) return false;
  }
  return true;
}

class PlayerViewModelCallNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = room_server::LocalRoomService::portZero();
    options.config.rooms = {{"call", std::nullopt}};
    for (const std::string identity : {"viewer", "speaker"}) {
      options.config.grants.push_back({"token-" + identity, {"call", identity, identity + " name", {}, {}}});
    }
    auto started = room_server::LocalRoomService::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
    speakers.captureToMemory(true);
    viewerLink = std::make_unique<platform::room::NetworkRoomLink>(platform::room::NetworkRoomLinkOptions{
        .media = syntheticMedia(std::make_shared<codecs::EngineCallAudioOutput>(speakers, deviceQueue))});

    // Set before runtime() is called, so that the model works on the loop that runUntil turns.
    rig.loop = executor;
    auto runtime = rig.runtime();
    runtime.captureAuthorization = authorization;
    model = test::PlayerModelParts::create(runtime, "https://service.test", rig.injectedDefaults);

    // This room is given no executor of the test's, so its completions arrive while wait() blocks
    // the test thread.
    speaker = Room::create(speakerLink);
    ASSERT_TRUE(wait([&](auto done) { speaker->connect(service->url("call"), "token-speaker", {false, 3}, done); }));
    for (const auto source : {TrackSource::camera, TrackSource::microphone}) {
      ASSERT_TRUE(wait([&](auto done) {
        speaker->localParticipant()->setSourceEnabled(source, true, [done](auto result) {
          // wait() takes a result without a value, so a success is passed on empty and an error as
          // it is.
          done(result ? platform::room::RoomResult<void>{} : std::unexpected(result.error()));
        });
      }));
    }

    // The viewer's completions run on the executor. Blocking in wait() here would hold up the very
    // thread that has to run them, hence the flag and runUntil.
    viewer = Room::create(*viewerLink, executor.get());
    bool connected = false;
    viewer->connect(service->url("call"), "token-viewer", {false, 3},
                    [&](platform::room::RoomResult<void> result) { connected = result.has_value(); });
    // Being connected is not enough: the lines below dereference both publications, so they must
    // be known first.
    ASSERT_TRUE(runUntil([&] { return connected && track(TrackSource::microphone) && track(TrackSource::camera); }));
    // Set before the gate is configured, so that this is the volume the gate has to bring back
    // when the call is joined.
    track(TrackSource::microphone)->setVolume(0.7);
    model->session().state().room = viewer;
    model->published().isConferencingAvailable.set(true);
    model->participantTracker().attach(viewer);
    model->callAudioGate().configure(viewer, model->published().isConferencingEnabled.value(),
                                     [](const std::shared_ptr<Room>&) {});
    ASSERT_TRUE(runUntil([&] { return track(TrackSource::camera)->isSubscribed(); }));
  }

  // Runs after a failed SetUp too, so members that may still be null are tested first. The gate
  // lets go of the room before the model is destroyed.
  void TearDown() override {
    if (model) {
      model->callAudioGate().detach();
      model->session().state().room = nullptr;
      model.reset();
    }
    if (viewer) {
      viewer->disconnect([](platform::room::RoomResult<void>) {});
      executor->runUntilIdle();
    }
    if (speaker) (void)wait([&](auto done) { speaker->disconnect(done); });
    viewer.reset();
    executor->runUntilIdle();  // the room's connection goes on its strand
    viewerLink.reset();        // and its media on the link's queue
    // An empty sync returns once the work queued before it has run, so the count below includes
    // streams closed by that work.
    deviceQueue.sync([] {});
    EXPECT_EQ(deviceQueue.sync([&] { return speakers.runningStreams(); }), 0);
  }

  // False means either an error or no answer within 30 s. The callback shares ownership of the
  // promise, so an answer after the timeout still has a place to go; it must come only once, as a
  // second set_value throws.
  template <class Start>
  bool wait(Start start) {
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    start([promise](platform::room::RoomResult<void> result) { promise->set_value(result.has_value()); });
    return future.wait_for(30s) == std::future_status::ready && future.get();
  }

  // Runs the view model's loop while real time passes.
  template <class Predicate>
  bool runUntil(Predicate done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // The loop runs before the condition is tested, so done() sees what has just arrived; the
      // sleep leaves real time for network and media.
      executor->runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Rounds up to whole seconds: 1500 ms becomes 2499 ms and is cut to 2 s, while 1000 ms becomes
  // 1999 ms and stays 1 s.
  void runFor(std::chrono::milliseconds duration) {
    (void)runUntil([] { return false; }, std::chrono::duration_cast<std::chrono::seconds>(duration + 999ms));
  }

  // Null until the viewer knows the speaker and the speaker has published that source.
  std::shared_ptr<platform::room::RemoteTrackPublication> track(TrackSource source) const {
    const auto participant = viewer->remoteParticipant("speaker");
    if (!participant) return nullptr;
    return std::dynamic_pointer_cast<platform::room::RemoteTrackPublication>(participant->trackPublication(source));
  }

  // Peak magnitude from sample index `first` on, with `first` taken earlier from heardCount(). No
  // newer samples gives 0, the same as silence.
  float loudestSince(std::size_t first) {
    return deviceQueue.sync([&] {
      const auto& all = speakers.capturedSamples();
      float loudest = 0;
      for (std::size_t i = first; i < all.size(); ++i) loudest = std::max(loudest, std::abs(all[i]));
      return loudest;
    });
  }
  std::size_t heardCount() {
    return deviceQueue.sync([&] { return speakers.capturedSamples().size(); });
  }

  // Runs a coroutine member of the call to its end on the executor. A failed assertion returns
  // from this helper only, and the test goes on.
  template <class Call>
  void run(Call call) {
    auto operation = [this, call]() -> asio::awaitable<void> {
      auto awaited = (model->call().*call)();
      co_await std::move(awaited);
    };
    const auto task = platform::spawn(*executor, std::move(operation));
    ASSERT_TRUE(runUntil([&] { return task.isDone(); }));
  }

  std::unique_ptr<room_server::LocalRoomService> service;
  // Declared before the speakers that use it, so it is destroyed after them.
  platform::SerialQueue deviceQueue{"qel.test.speakers", "test-speakers"};
  platform::audio::VirtualAudioDevice speakers{deviceQueue, {.name = "Test Speakers", .channels = 1}};
  platform::room::NetworkRoomLink speakerLink{{.media = syntheticMedia(std::make_shared<Unheard>())}};
  // Held by pointer so that TearDown can drop the link, and its media, before counting the streams
  // still running.
  std::unique_ptr<platform::room::NetworkRoomLink> viewerLink;
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  test::ViewModelRig rig;
  std::shared_ptr<test::ScriptedCaptureAuthorization> authorization =
      std::make_shared<test::ScriptedCaptureAuthorization>();
  std::shared_ptr<test::PlayerModelParts> model;
  std::shared_ptr<Room> speaker, viewer;
};

TEST_F(PlayerViewModelCallNetworkTest, TheGateDecidesWhatIsHeardAndTheCamerasCrossBothWays) {
  // Outside the call: the speaker's camera is seen, its microphone not heard.
  auto seen = std::make_shared<NumberSink>();
  track(TrackSource::camera)->addVideoSink(seen);
  ASSERT_TRUE(runUntil([&] { return seen->numbers().size() >= 10; }));
  EXPECT_TRUE(rising(seen->numbers()));
  const auto before = heardCount();
  runFor(1500ms);
  EXPECT_EQ(loudestSince(before), 0.0f) << "silent outside the call";

  // In the call: the tone at the volume the viewer had set (clicks at 0.9
  // of full scale come out near 0.63).
  model->call().toggleConferencing();
  ASSERT_TRUE(runUntil([&] { return track(TrackSource::microphone)->isSubscribed(); }));
  EXPECT_EQ(track(TrackSource::microphone)->volume(), 0.7);
  const auto inCall = heardCount();
  ASSERT_TRUE(runUntil([&] { return loudestSince(inCall) > 0.4f; }));
  // The bound lies between 0.63 and the 0.9 sent, so sound played at full volume fails.
  EXPECT_LT(loudestSince(inCall), 0.8f) << "at 0.7 of the volume sent";

  // Leaving it: silence again.
  model->call().toggleConferencing();
  ASSERT_TRUE(runUntil([&] { return !track(TrackSource::microphone)->isSubscribed(); }));
  runFor(1000ms);  // what the speakers held plays out
  const auto left = heardCount();
  runFor(1500ms);
  EXPECT_EQ(loudestSince(left), 0.0f);

  // Back in the call, the viewer's camera, switched on by the view model,
  // reaches the speaker.
  model->call().toggleConferencing();
  ASSERT_TRUE(runUntil([&] { return track(TrackSource::microphone)->isSubscribed(); }));
  run(&PlayerCall::toggleCamera);
  EXPECT_TRUE(model->published().isCameraOn.value());
  std::shared_ptr<platform::room::RemoteTrackPublication> viewerCamera;
  // The publication reaches the speaker's room some time after the toggle has finished on the
  // viewer's side, so it is polled for.
  ASSERT_TRUE(runUntil([&] {
    const auto participant = speaker->remoteParticipant("viewer");
    if (participant) {
      viewerCamera = std::dynamic_pointer_cast<platform::room::RemoteTrackPublication>(
          participant->trackPublication(TrackSource::camera));
    }
    return viewerCamera != nullptr;
  }));
  // No gate manages the speaker's room, so the test subscribes to the camera itself.
  ASSERT_TRUE(wait([&](auto done) { viewerCamera->setSubscribed(true, done); }));
  auto atSpeaker = std::make_shared<NumberSink>();
  viewerCamera->addVideoSink(atSpeaker);
  ASSERT_TRUE(runUntil([&] { return atSpeaker->numbers().size() >= 10; }));
  EXPECT_TRUE(rising(atSpeaker->numbers()));
}

}  // namespace
}  // namespace qel::app
