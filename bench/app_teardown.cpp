// How long ending a playback session takes, against the receiver alone.
//
// teardown: the view model's disconnect() on its main loop until every
// object of the session's pipeline is released (decoder, playout buffer,
// display link, relay receiver, room), the relay counts no subscriber and
// the call room has been left, against a bare relay receiver's disconnect
// until the relay counts no subscriber, both on the same in-process relay in
// the same run. Each session is started as the join leaves it (the pipeline
// started, the receiver connected and subscribed, the room connected)
// before its clock starts; medians of the rounds.
//
// Ends with:
//   ratio teardown: <session ÷ bare receiver> (goal <= 1.5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/support/player_model_parts.hpp"
#include "app/support/viewer_relay_receiver.hpp"
#include "media/display_link_provider.hpp"
#include "media/video_playout_buffer.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/task.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "relay/local_relay.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTeardownBenchToken = "bench-token";
constexpr const char* kTeardownBenchRoom = "bench-teardown";
constexpr int kTeardownBenchRounds = 15;

template <class Loop, class F>
auto teardownBenchOnLoop(Loop& loop, F work) {
  std::packaged_task<std::invoke_result_t<F&>()> job(std::move(work));
  auto result = job.get_future();
  loop.post([&job] { job(); });
  return result.get();
}

template <class Predicate>
bool teardownBenchUntil(Predicate done, Clock::duration limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

double teardownBenchMedian(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

bool teardownBenchSubscribed(relay::LocalRelay& relay, transport::QUICRelayReceiver& receiver) {
  return teardownBenchUntil([&] {
    return receiver.state() == transport::QUICRelayReceiverState::connected &&
           relay.counters().room(kTeardownBenchRoom).subscribers == 1;
  });
}

// Milliseconds from a bare receiver's disconnect to the relay counting no
// subscriber.
std::optional<double> bareReceiverRound(relay::LocalRelay& relay, platform::MainExecutor& main) {
  auto receiver = app::test::viewerRelayReceiver(main);
  receiver->connect(relay::LocalRelay::receiverUrl(relay.port()), kTeardownBenchToken, kTeardownBenchRoom);
  if (!teardownBenchSubscribed(relay, *receiver)) return std::nullopt;
  const auto start = Clock::now();
  receiver->disconnect();
  if (!teardownBenchUntil([&] { return relay.counters().room(kTeardownBenchRoom).subscribers == 0; }))
    return std::nullopt;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  receiver.reset();
  return ms;
}

struct TeardownBenchSession {
  std::weak_ptr<transport::QUICRelayReceiver> receiver;
  std::weak_ptr<platform::room::Room> room;
  std::weak_ptr<media::PlayerVideoDecoder> decoder;
  std::weak_ptr<media::VideoPlayoutBuffer> playoutBuffer;
  std::weak_ptr<media::DisplayLinkProvider> displayLink;
  bool released() const {
    return receiver.expired() && room.expired() && decoder.expired() && playoutBuffer.expired() &&
           displayLink.expired();
  }
};

// Milliseconds from the view model's disconnect() to the whole session
// gone: its objects released, the relay without subscriber, the room left.
std::optional<double> sessionRound(relay::LocalRelay& relay, platform::MainExecutor& main,
                                   const std::shared_ptr<app::test::PlayerModelParts>& model,
                                   const std::shared_ptr<platform::room::LoopbackRoom>& roomService,
                                   platform::room::LoopbackRoomLink& link, int round) {
  const std::string identity = "viewer-" + std::to_string(round);
  std::shared_ptr<platform::room::Room> room;
  {
    // The finished task keeps its result: it goes before the room is timed.
    auto connecting = teardownBenchOnLoop(main, [&] {
      platform::room::LoopbackGrant grant;
      grant.room = "call";
      grant.identity = identity;
      roomService->registerGrant("token-" + identity, grant);
      auto room = platform::room::Room::create(link, &main);
      return platform::spawn(main, [room, token = "token-" + identity]() -> asio::awaitable<decltype(room)> {
        auto joining = room->connect(platform::room::LoopbackRoom::kUrl, token, {.autoSubscribe = false});
        co_await std::move(joining);
        co_return room;
      });
    });
    connecting.join();
    room = connecting.result().value();
  }
  auto receiver = app::test::viewerRelayReceiver(main);
  auto session = teardownBenchOnLoop(main, [&] {
    const auto attempt = platform::Uuid::generate();
    model->session().state().connectionAttemptLifecycle.begin(attempt);
    model->session().startPlaybackPipeline(attempt);
    model->session().state().quicRelayReceiver = receiver;
    model->session().state().room = room;
    model->published().isPlaying.set(true);
    TeardownBenchSession session;
    session.receiver = receiver;
    session.room = room;
    session.displayLink = model->mainState().displayLink;
    model->videoRoad().state().with([&](app::PlayerVideoState& video) {
      session.decoder = video.decoder;
      session.playoutBuffer = video.playoutBuffer;
    });
    return session;
  });
  receiver->connect(relay::LocalRelay::receiverUrl(relay.port()), kTeardownBenchToken, kTeardownBenchRoom);
  if (!teardownBenchSubscribed(relay, *receiver)) {
    std::fprintf(stderr, "the session's receiver did not subscribe\n");
    return std::nullopt;
  }
  receiver.reset();
  room.reset();
  const auto start = Clock::now();
  main.post([model] { model->session().disconnect(); });
  const bool gone = teardownBenchUntil(
      [&] { return session.released() && relay.counters().room(kTeardownBenchRoom).subscribers == 0; });
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!gone)
    std::fprintf(stderr,
                 "left after disconnect(): receiver %d, room %d, decoder %d, playout buffer %d, display link %d, "
                 "subscribers %llu\n",
                 !session.receiver.expired(), !session.room.expired(), !session.decoder.expired(),
                 !session.playoutBuffer.expired(), !session.displayLink.expired(),
                 static_cast<unsigned long long>(relay.counters().room(kTeardownBenchRoom).subscribers));
  if (!gone) return std::nullopt;
  return ms;
}

}  // namespace

int main() {
  relay::RelayOptions options;
  options.port = 0;
  (void)options.tokens.add(relay::RelayRole::publisher, "*", kTeardownBenchToken);
  (void)options.tokens.add(relay::RelayRole::subscriber, "*", kTeardownBenchToken);
  auto relay = relay::LocalRelay::start(std::move(options));
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    std::printf("ratio teardown: reference missing (the relay did not start) (goal <= 1.5)\n");
    return 1;
  }

  platform::MainExecutor main;
  std::thread mainThread([&] { main.run(); });
  auto runtime = teardownBenchOnLoop(main, [&] { return app::PlayerRuntime::standard(main); });
  runtime.makeRenderer = [] { return std::shared_ptr<app::PlayerRenderer>(); };
  auto roomService = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{roomService};
  auto model = teardownBenchOnLoop(main, [&] {
    roomService->createRoom("call");
    return app::test::PlayerModelParts::create(runtime, "https://service.test",
                                        std::make_shared<platform::MemoryKeyValueStore>());
  });

  std::vector<double> bare;
  std::vector<double> sessions;
  bool failed = false;
  // Interleaved, so that both see the same machine; the first round of
  // each warms up and is not counted.
  for (int round = 0; round <= kTeardownBenchRounds && !failed; ++round) {
    const auto receiverMs = bareReceiverRound(**relay, main);
    const auto sessionMs = sessionRound(**relay, main, model, roomService, link, round);
    if (!receiverMs || !sessionMs) failed = true;
    if (round == 0 || failed) continue;
    bare.push_back(*receiverMs);
    sessions.push_back(*sessionMs);
  }

  teardownBenchOnLoop(main, [&] {
    model.reset();
    return 0;
  });
  runtime = {};
  main.stop();
  mainThread.join();
  relay->reset();

  if (failed) {
    std::printf("ratio teardown: not measured (a session did not connect or did not end) (goal <= 1.5)\n");
    return 1;
  }
  const double ours = teardownBenchMedian(sessions);
  const double reference = teardownBenchMedian(bare);
  std::printf("session teardown: median %.2f ms; bare receiver disconnect: median %.2f ms (%d rounds)\n", ours,
              reference, kTeardownBenchRounds);
  std::printf("ratio teardown: %.2f (goal <= 1.5)\n", ours / reference);
  return 0;
}
