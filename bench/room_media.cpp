// One 640x360 camera track at 30 frames/s through the development room
// service (a room server in this process, two clients on the network room
// link, all on loopback) to a subscriber's sink, glass to glass: from the
// time the synthetic camera took a picture to the time the subscriber's sink
// has it. Against the encoder plus decoder alone in the same run: the same
// publisher and subscriber objects wired to each other directly.
//
// The server's CPU: the thread time of the room server's queue over the
// forwarded track-seconds.
//
// Ends with:
//   ratio call-video-latency: <median through qel_room ÷ median of the codecs alone> (goal <= 1.3)
//   ratio room-forward-cpu: <server core-seconds per forwarded track-second> (goal <= 0.05 of one core per track)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "codecs/call/call_video_publisher.hpp"
#include "codecs/call/call_video_subscriber.hpp"
#include "codecs/call/codec_call_media_engine.hpp"
#include "platform/capture/synthetic_video_source.hpp"
#include "platform/room/network/network_room_link.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"
#include "platform/room/video_frame_sink.hpp"
#include "room/local_room_service.hpp"

namespace {

using namespace qel;
namespace room = platform::room;
namespace capture = platform::capture;
using Clock = platform::MonotonicClock;

// Times numbered pictures from a synthetic camera to the place where they come out decoded, once
// with publisher and subscriber wired together and once through the room server. In both runs the
// camera wrapper notes each picture's capture time in a stopwatch, and the receiving end looks the
// number up there to get the delay. The stopwatch is shared by the capturing, receiving and main
// threads, under a mutex. Each run warms up, opens a measuring window and takes the median of the
// delays inside it; main() divides the two medians. The room run also reads the server thread's
// CPU time around the same window.
constexpr auto kWarmUp = std::chrono::seconds(2);
// At 30 pictures a second this gives about 300 delays per run.
constexpr auto kMeasure = std::chrono::seconds(10);
// Used by both runs, so that they encode the same size, rate and settings and differ only in the
// path between.
const codecs::CallVideoSettings kCamera{640, 360, 30, 800'000, 4};

// When each frame number was taken, and how long each took to arrive.
class Stopwatch {
 public:
  void taken(std::uint64_t frame, Clock::time_point at) {
    const std::lock_guard lock(mutex_);
    // Numbers are kept in 16 bits, so picture 65,536 would replace picture 0. At 30 a second that
    // takes over 36 minutes, far longer than a run.
    takenAt_[static_cast<std::uint16_t>(frame)] = at;
  }
  void arrived(const platform::PixelBuffer& picture) {
    // Read first, so that neither finding the number in the picture nor waiting for the lock
    // counts as delay.
    const auto now = Clock::now();
    const auto number = capture::syntheticFrameNumber(picture);
    const std::lock_guard lock(mutex_);
    // Drops pictures with no readable number and those outside the window. taken() has no such
    // check, so a picture captured just before the window opens can still be timed inside it.
    if (!number || !measuring_) return;
    const auto found = takenAt_.find(*number);
    if (found != takenAt_.end()) millis_.push_back(std::chrono::duration<double, std::milli>(now - found->second).count());
  }
  void measure(bool on) {
    const std::lock_guard lock(mutex_);
    measuring_ = on;
  }
  std::optional<double> median() {
    const std::lock_guard lock(mutex_);
    // Fewer than ten delays count as no result, so a run that barely delivered gives no ratio.
    if (millis_.size() < 10) return std::nullopt;
    std::ranges::sort(millis_);
    // For an even count this is the upper of the two middle values: of 300 it takes index 150.
    // Sorting in place is harmless, because the order of arrival is not used.
    return millis_[millis_.size() / 2];
  }
  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return millis_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::uint16_t, Clock::time_point> takenAt_;
  std::vector<double> millis_;
  bool measuring_ = false;
};

// The synthetic camera, telling the stopwatch when each picture was taken.
class TimedCamera final : public capture::VideoCaptureSource {
 public:
  TimedCamera(std::shared_ptr<Stopwatch> stopwatch, const capture::VideoCaptureSettings& settings)
      : stopwatch_(std::move(stopwatch)), source_(settings) {}
  void start(Handler handler) override {
    source_.start([stopwatch = stopwatch_, handler = std::move(handler)](capture::CapturedPicture picture) {
      // Noted before the picture is handed on, so its time is there before it can arrive anywhere.
      // The time is the one the camera put on the picture, not the time of this call.
      stopwatch->taken(picture.frameNumber, picture.captureTime);
      handler(std::move(picture));
    });
  }
  void stop() override { source_.stop(); }
  std::string description() const override { return "timed synthetic camera"; }

 private:
  std::shared_ptr<Stopwatch> stopwatch_;
  capture::SyntheticVideoSource source_;
};

class Sink final : public room::VideoFrameSink {
 public:
  explicit Sink(std::shared_ptr<Stopwatch> stopwatch) : stopwatch_(std::move(stopwatch)) {}
  // Reads the picture during the call and keeps no reference to it.
  void onVideoFrame(const std::shared_ptr<platform::PixelBuffer>& frame) override { stopwatch_->arrived(*frame); }

 private:
  std::shared_ptr<Stopwatch> stopwatch_;
};

// Opens no player, so the benchmark puts out no sound.
class Unheard final : public codecs::CallAudioOutput {
 public:
  std::unique_ptr<codecs::CallAudioPlayer> open(int, int) override { return nullptr; }
};

// Builds the engine for one client. Both clients get the timed camera, but only the publisher
// switches its camera on.
std::shared_ptr<codecs::CodecCallMediaEngine> media(const std::shared_ptr<Stopwatch>& stopwatch) {
  codecs::CallMediaSettings settings;
  settings.camera = kCamera;
  settings.synthetic = true;
  settings.audioOutput = std::make_shared<Unheard>();
  // Holds the stopwatch by shared pointer, because the engine may open the camera long after this
  // function has returned.
  settings.openVideo = [stopwatch](room::TrackSource, const capture::VideoCaptureSettings& capture)
      -> std::unique_ptr<capture::VideoCaptureSource> { return std::make_unique<TimedCamera>(stopwatch, capture); };
  return std::make_shared<codecs::CodecCallMediaEngine>(std::move(settings));
}

// Blocks until the completion delivers a T, which the caller names, or for 30 seconds. The promise
// is shared, so a completion that comes later still finds it.
template <class T, class Start>
room::RoomResult<T> wait(Start start) {
  auto promise = std::make_shared<std::promise<room::RoomResult<T>>>();
  auto future = promise->get_future();
  start([promise](room::RoomResult<T> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return std::unexpected(room::RoomError(room::RoomErrorCode::cancelled, "no answer in time"));
  }
  return future.get();
}

// Counts the CPU time of the calling thread only, so it has to run on the thread being measured.
// For example, 2 s and 500,000,000 ns give 2.5.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A field stays empty when its value was not measured; main() reports each one on its own.
struct RoomRun {
  std::optional<double> medianMillis;
  std::optional<double> serverCoresPerTrack;
};

RoomRun throughTheRoom() {
  platform::room::LoopbackGrant a{"bench", "a", std::nullopt, {}, {}};
  platform::room::LoopbackGrant b{"bench", "b", std::nullopt, {}, {}};
  auto options = room_server::LocalRoomService::portZero();
  options.config.rooms = {{"bench", std::nullopt}};
  // Ties each token to its participant. The subscriber later looks for the publisher under the
  // name "a" given here.
  options.config.grants = {{"token-a", a}, {"token-b", b}};
  auto service = room_server::LocalRoomService::start(std::move(options));
  if (!service) {
    std::fprintf(stderr, "no room service: %s\n", service.error().c_str());
    return {};
  }
  // One stopwatch for both clients and the sink, since a delay needs the capture time from one
  // side and the arrival from the other.
  auto stopwatch = std::make_shared<Stopwatch>();
  room::NetworkRoomLink publisherLink({.media = media(stopwatch)});
  room::NetworkRoomLink subscriberLink({.media = media(stopwatch)});
  auto publisher = room::Room::create(publisherLink);
  auto subscriber = room::Room::create(subscriberLink);
  const auto url = (*service)->url("bench");
  // The subscriber joins first and subscribes by itself; the publisher does not subscribe. The
  // steps run in order, and the first failure skips the rest.
  if (!wait<void>([&](auto done) { subscriber->connect(url, "token-b", {true, 3}, std::move(done)); }) ||
      !wait<void>([&](auto done) { publisher->connect(url, "token-a", {false, 3}, std::move(done)); }) ||
      !wait<std::shared_ptr<room::LocalTrackPublication>>([&](auto done) {
        publisher->localParticipant()->setSourceEnabled(room::TrackSource::camera, true, std::move(done));
      })) {
    std::fprintf(stderr, "the call did not start\n");
    return {};
  }
  auto sink = std::make_shared<Sink>(stopwatch);
  std::shared_ptr<room::RemoteTrackPublication> camera;
  // The publisher's completion does not mean the subscriber knows of the track yet, so this looks
  // every 10 ms for up to 5 seconds.
  for (int i = 0; i < 500 && !camera; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto participant = subscriber->remoteParticipant("a");
    if (participant) {
      // Gives null when there is no camera publication yet, which keeps the loop going.
      camera = std::dynamic_pointer_cast<room::RemoteTrackPublication>(
          participant->trackPublication(room::TrackSource::camera));
    }
  }
  if (!camera) return {};
  // Attached before the warm-up, so pictures already flow when the window opens; until then the
  // stopwatch drops them.
  camera->addVideoSink(sink);
  std::this_thread::sleep_for(kWarmUp);

  auto& queue = (*service)->queue();
  // Runs on the server's queue, because the clock belongs to the thread that reads it. The two
  // readings enclose the window, and their difference leaves out the CPU used by the clients and
  // the codecs.
  const double cpuBefore = queue.sync([] { return threadSeconds(); });
  stopwatch->measure(true);
  std::this_thread::sleep_for(kMeasure);
  stopwatch->measure(false);
  const double cpuAfter = queue.sync([] { return threadSeconds(); });
  RoomRun run;
  run.medianMillis = stopwatch->median();
  // With one track forwarded, no division by tracks is needed: 0.2 s of CPU in 10 s gives 0.02.
  run.serverCoresPerTrack = (cpuAfter - cpuBefore) / std::chrono::duration<double>(kMeasure).count();
  std::printf("through qel_room: %zu pictures, median %.2f ms; server thread %.3f s of CPU in %.0f s\n",
              stopwatch->count(), run.medianMillis.value_or(-1), cpuAfter - cpuBefore,
              std::chrono::duration<double>(kMeasure).count());
  // Neither call is waited for; the short sleep below gives them time while the rooms and links
  // still exist.
  publisher->disconnect([](room::RoomResult<void>) {});
  subscriber->disconnect([](room::RoomResult<void>) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return run;
}

// The same publisher and subscriber objects, the units handed over at once.
std::optional<double> codecsAlone() {
  auto stopwatch = std::make_shared<Stopwatch>();
  std::mutex mutex;  // the subscriber takes one unit at a time, as on the link's queue
  // Declared before the publisher, whose callback refers to it and to the mutex, so both outlive
  // it.
  codecs::CallVideoSubscriber subscriber(
      [stopwatch](std::shared_ptr<platform::PixelBuffer> picture) { stopwatch->arrived(*picture); }, [] {});
  capture::VideoCaptureSettings settings{kCamera.width, kCamera.height, kCamera.framesPerSecond, {}, true};
  auto publisher = codecs::CallVideoPublisher::start(
      std::make_unique<TimedCamera>(stopwatch, settings), kCamera,
      [&](room::wire::MediaFrame frame) {
        // Each unit is handed over inside the publisher's own callback, with no network or queue
        // between.
        const std::lock_guard lock(mutex);
        subscriber.received(std::move(frame));
      },
      {});
  if (!publisher) return std::nullopt;
  std::this_thread::sleep_for(kWarmUp);
  stopwatch->measure(true);
  std::this_thread::sleep_for(kMeasure);
  stopwatch->measure(false);
  // Let go before the results are read, while everything its callback refers to is still there.
  publisher->reset();
  const auto median = stopwatch->median();
  std::printf("codecs alone: %zu pictures, median %.2f ms\n", stopwatch->count(), median.value_or(-1));
  return median;
}

}  // namespace

int main() {
  // The runs follow one another, so they do not compete for the processor.
  const auto alone = codecsAlone();
  const auto room = throughTheRoom();
  // Needs both medians, and a reference above zero to divide by: 12 ms against 10 ms gives 1.20.
  if (alone && room.medianMillis && *alone > 0) {
    std::printf("ratio call-video-latency: %.2f (goal <= 1.3)\n", *room.medianMillis / *alone);
  } else {
    std::printf("ratio call-video-latency: a run gave no pictures (goal <= 1.3)\n");
  }
  // Independent of the latency: the CPU figure is printed even when too few pictures arrived for a
  // median.
  if (room.serverCoresPerTrack) {
    std::printf("ratio room-forward-cpu: %.4f (goal <= 0.05 of one core per track)\n", *room.serverCoresPerTrack);
  } else {
    std::printf("ratio room-forward-cpu: the call did not run (goal <= 0.05 of one core per track)\n");
  }
  return 0;
}
