// Joining the call re-gates a room's remote audio: every silenced
// publication is subscribed again and gets its volume back. The gate starts
// one subscription step per publication, so the room's round trips overlap.
//
//   ratio regate: <time from setJoined(true) until all 64 remote audio
//                  publications of a loopback room are subscribed and
//                  restored ÷ 64 subscribe round trips made one after
//                  another directly on the same room> (goal <= 1)
//
// The viewer's room runs on its own strand and the gate's steps on their own
// queue, as in the player; the 64 speakers only publish and sit on a loop
// driven by the benchmark thread.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/call/remote_call_audio_gate.hpp"
#include "bench_support.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace {

using namespace qel;
using platform::room::RemoteTrackPublication;
using platform::room::Room;
using platform::room::RoomResult;
using platform::room::TrackSource;

constexpr int kSpeakers = 64;
constexpr double kSpeakerVolume = 0.5;
constexpr const char* kBenchRoom = "call";

template <class Done>
void waitUntil(Done done) {
  while (!done()) std::this_thread::yield();
}

struct RegateRig {
  platform::ManualExecutor speakersLoop;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::shared_ptr<platform::SerialQueue> stepLoop = std::make_shared<platform::SerialQueue>("bench.call-gate");
  std::shared_ptr<Room> viewer;
  std::vector<std::shared_ptr<Room>> speakers;
  std::vector<std::shared_ptr<RemoteTrackPublication>> microphones;
  std::unique_ptr<app::RemoteCallAudioGate> gate;

  RegateRig() {
    service->createRoom(kBenchRoom);
    viewer = Room::create(link);
    std::promise<void> connected;
    viewer->connect(platform::room::LoopbackRoom::kUrl, grant("viewer"), {.autoSubscribe = false},
                    [&connected](RoomResult<void>) { connected.set_value(); });
    connected.get_future().wait();
    for (int i = 0; i < kSpeakers; ++i) {
      auto speaker = Room::create(link, &speakersLoop);
      speaker->connect(platform::room::LoopbackRoom::kUrl, grant("speaker-" + std::to_string(i)),
                       {.autoSubscribe = false}, [](RoomResult<void>) {});
      speakersLoop.runUntilIdle();
      speaker->localParticipant()->setMicrophoneEnabled(true, [](auto) {});
      speakersLoop.runUntilIdle();
      speakers.push_back(std::move(speaker));
    }
    waitUntil([&] { return collectMicrophones(); });
    for (const auto& microphone : microphones) microphone->setVolume(kSpeakerVolume);
  }

  std::string grant(const std::string& identity) {
    platform::room::LoopbackGrant grant;
    grant.room = kBenchRoom;
    grant.identity = identity;
    service->registerGrant("token-" + identity, grant);
    return "token-" + identity;
  }

  bool collectMicrophones() {
    microphones.clear();
    for (const auto& participant : viewer->remoteParticipants()) {
      auto publication = participant->trackPublication(TrackSource::microphone);
      if (publication) microphones.push_back(std::static_pointer_cast<RemoteTrackPublication>(publication));
    }
    return microphones.size() == kSpeakers;
  }

  bool allSubscribed(bool subscribed) const {
    for (const auto& microphone : microphones) {
      if (microphone->isSubscribed() != subscribed) return false;
    }
    return true;
  }

  bool allRestored() const {
    for (const auto& microphone : microphones) {
      if (microphone->volume() != kSpeakerVolume) return false;
    }
    return true;
  }

  static void roundTrip(RemoteTrackPublication& microphone, bool subscribed) {
    std::promise<void> done;
    microphone.setSubscribed(subscribed, [&done](RoomResult<void>) { done.set_value(); });
    done.get_future().wait();
  }

  // The gate, once the reference has had the room to itself.
  app::RemoteCallAudioGate& silencedGate() {
    if (!gate) {
      gate = std::make_unique<app::RemoteCallAudioGate>(stepLoop);
      gate->configure(viewer, false, nullptr);
      waitUntil([&] { return allSubscribed(false) && gate->pendingStepCount() == 0; });
    }
    return *gate;
  }
};

// Kept for the whole process: its rooms and queues still have threads
// running when main returns.
RegateRig& rig() {
  static auto* instance = new RegateRig;
  return *instance;
}

void BM_DirectSubscribes(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& microphone : r.microphones) RegateRig::roundTrip(*microphone, true);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const auto& microphone : r.microphones) RegateRig::roundTrip(*microphone, false);
  }
}
BENCHMARK(BM_DirectSubscribes)->Repetitions(5)->Iterations(20)->UseManualTime();

void BM_Regate(benchmark::State& state) {
  auto& r = rig();
  auto& gate = r.silencedGate();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gate.setJoined(true);
    waitUntil([&] { return r.allSubscribed(true) && r.allRestored(); });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    waitUntil([&] { return gate.pendingStepCount() == 0; });
    gate.setJoined(false);
    waitUntil([&] { return r.allSubscribed(false) && gate.pendingStepCount() == 0; });
  }
}
BENCHMARK(BM_Regate)->Repetitions(5)->Iterations(20)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  (void)rig();  // built before the first timing
  return qel::bench::runBenchmarks(argc, argv, {"BM_Regate", "BM_DirectSubscribes"},
                                   "ratio regate: missing measurements (goal <= 1)", [](const auto& times) {
                                     const auto [regate, direct] = times;
                                     std::printf("ratio regate: %.3f (goal <= 1), %.1f us against %.1f us\n",
                                                 regate / direct, regate * 1e6, direct * 1e6);
                                   });
}
