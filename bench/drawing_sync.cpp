// Inbound drawing progress, end to end on the main loop, against a bare
// parse of the same packet, both from one run:
//   - the service takes a "draw-progress" packet as the room hands it over
//     (topic, sender and admission on the strand), and the main loop
//     decodes it, passes the sender's gate and stores the stroke with a new
//     expiry timer in place of the last one; the virtual clock moves 40 ms
//     per packet so that every packet passes the 33 ms gate;
//   - the packet is what the service itself sends for a 256-point pen
//     stroke: the writer thins it until it fits the 1200-byte cap of
//     progress packets;
//   - the reference is one nlohmann parse of those bytes.
//
// Ends with:
//   ratio drawing-inbound: <handled ns ÷ bare parse ns> (goal <= 2.5)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace {

using namespace qel;
using namespace qel::conference;
using namespace std::chrono_literals;

const std::vector<std::uint8_t>& progressPacket() {
  static const auto packet = [] {
    StrokeData stroke;
    stroke.id = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
    stroke.authorId = "bob";
    stroke.color = StrokeColor{1, 0.5f, 0, 0.8f};
    stroke.width = 4;
    stroke.timestampMilliseconds = 1'700'000'000'000;
    for (std::size_t index = 0; index < 256; ++index) {
      const float t = float(index) / 255.0f;
      stroke.points.push_back({0.05f + 0.9f * t, 0.5f + 0.45f * std::sin(t * 23.0f), 0.3f + 0.6f * t});
    }
    auto encoded = encodeDrawingStrokeEvent(stroke, kDrawingProgressEventType, kDrawingProgressMaximumBytes, true);
    if (!encoded) std::abort();
    return *encoded;
  }();
  return packet;
}

// Two players of one loopback room on a virtual-time main loop; the
// service listens in alice's room.
struct Bench {
  platform::ManualExecutor executor;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::shared_ptr<platform::room::Room> alice;
  std::shared_ptr<platform::room::Room> bob;
  std::shared_ptr<DrawingSyncService> drawing;

  Bench() {
    service->createRoom("bench");
    alice = join("alice");
    bob = join("bob");
    EditorialInboundAdmission::Configuration roomy;
    roomy.globalBurst = roomy.participantTopicBurst = roomy.drawingBurst = 1e12;
    roomy.globalRefillPerSecond = roomy.participantTopicRefillPerSecond = roomy.drawingRefillPerSecond = 1e12;
    drawing = DrawingSyncService::create(executor, EditorialInboundAdmission::create(roomy));
    drawing->attach(alice);
    executor.runUntilIdle();
  }

  ~Bench() {
    drawing->detach();
    executor.runUntilIdle();
  }

  std::shared_ptr<platform::room::Room> join(const std::string& identity) {
    platform::room::LoopbackGrant grant;
    grant.room = "bench";
    grant.identity = identity;
    grant.name = identity;
    service->registerGrant("token-" + identity, grant);
    auto room = platform::room::Room::create(link, &executor);
    bool connected = false;
    room->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {.autoSubscribe = false},
                  [&](platform::room::RoomResult<void> result) { connected = result.has_value(); });
    executor.runUntilIdle();
    if (!connected) std::abort();
    return room;
  }
};

void BM_InboundProgress(benchmark::State& state) {
  Bench bench;
  const auto sender = bench.alice->remoteParticipant("bob");
  if (!sender) std::abort();
  const auto& packet = progressPacket();
  const std::string topic(kEditorialDrawingTopic);
  for (auto _ : state) {
    bench.executor.advance(40ms);
    bench.drawing->roomDidReceiveData(*bench.alice, sender, packet, topic);
    bench.executor.runUntilIdle();
  }
  if (!bench.drawing->inProgressStrokes().value().contains("bob")) state.SkipWithError("the progress was not shown");
}
BENCHMARK(BM_InboundProgress)->UseRealTime();

void BM_BareParse(benchmark::State& state) {
  const auto& packet = progressPacket();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(packet.begin(), packet.end());
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BareParse)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    const auto handled = reporter.seconds("BM_InboundProgress");
    const auto parse = reporter.seconds("BM_BareParse");
    std::printf("drawing-inbound packet: %zu bytes\n", progressPacket().size());
    qel::bench::printRatio("drawing-inbound", handled && parse ? std::optional(*handled / *parse) : std::nullopt, 2,
                           "<= 2.5");
  });
}
