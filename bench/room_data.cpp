// Reliable data messages of 1 KiB between two clients through the
// development room service (a room server in this process, clients on the
// network room link, all on loopback) against the raw QUIC layer's stream
// echo in the same run: the same messages sent on one stream to a server
// that echoes them back, so both figures cross loopback twice.
//
// Messages per second: as many as can go with at most kWindow of them on
// the way. Latency: one message a millisecond for a few seconds, each timed
// from its send to its arrival at the other client.
//
// Ends with:
//   ratio room-data-msgs: <room messages/s ÷ raw echo messages/s> (goal >= 0.5 of raw QUIC messages/s)
//   ratio room-data-p99-ms: <99th percentile latency at 1,000 messages/s> (goal < 5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/room/loopback_room.hpp"
#include "platform/room/network/network_room_link.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"
#include "quic_bulk.hpp"
#include "room/local_room_service.hpp"

namespace {

using namespace qel::platform;
using namespace qel::platform::quic;
namespace room = qel::platform::room;
using Clock = std::chrono::steady_clock;

// Measures the raw QUIC stream echo first and then the room service, so that one process on one
// machine gives both sides of the ratio. Each message carries its sequence number; the receiving
// client uses it as an index into a table of arrival times. That table and its count are shared
// between the delivering thread and the measuring one, under a mutex. One pair of connected
// clients serves the throughput runs and then the latency run, so each measurement resets the
// table before its first message and waits for the last arrival before it reads the results.
constexpr std::size_t kMessageBytes = 1024;
constexpr std::size_t kMessages = 20000;
// The echo run applies this window in bytes (256 × 1,024 = 262,144), the room run in messages.
constexpr std::size_t kWindow = 256;
constexpr int kRuns = 3;
constexpr auto kLatencyInterval = std::chrono::milliseconds(1);
// At one message a millisecond this makes a run of about three seconds.
constexpr std::size_t kLatencyMessages = 3000;
// Applies to each wait separately, not to the benchmark as a whole.
constexpr auto kGiveUp = std::chrono::seconds(60);

// A message: its sequence number in the first bytes, the rest filler.
std::vector<std::uint8_t> message(std::uint64_t sequence) {
  std::vector<std::uint8_t> bytes(kMessageBytes, 0x6d);
  // The number is copied in the machine's own byte order, which is enough because sender and
  // receiver are the same process.
  std::memcpy(bytes.data(), &sequence, sizeof sequence);
  return bytes;
}

std::uint64_t sequenceOf(std::span<const std::uint8_t> bytes) {
  std::uint64_t sequence = 0;
  // Copying avoids any demand on the payload's alignment. A payload shorter than eight bytes
  // leaves the number at 0.
  if (bytes.size() >= sizeof sequence) std::memcpy(&sequence, bytes.data(), sizeof sequence);
  return sequence;
}

// --- The raw reference: one stream, every byte echoed back. ---

struct EchoServer {
  // Declared first and so destroyed last, because the endpoint is bound to this queue.
  SerialQueue queue{"qel.bench.echo"};
  std::shared_ptr<QuicEndpoint> endpoint;
  std::vector<std::shared_ptr<QuicConnection>> connections;

  explicit EchoServer(const QuicIdentity& id) {
    // Blocks until the endpoint listens, so the caller can read its address as soon as the
    // constructor returns. Port 0 lets the system pick a free port, which is why the client has to
    // ask for that address.
    queue.sync([&] {
      endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
      QuicServerConfiguration config;
      config.alpn = "qel-bench";
      config.identity = id;
      config.transport = qel::bench::bulkSettings();
      endpoint->listen(config, [this](std::shared_ptr<QuicConnection> connection) {
        connections.push_back(connection);
        connection->setNewStreamHandler([](std::shared_ptr<QuicStream> stream) { echo(stream); });
      });
    });
  }
  ~EchoServer() {
    // The handler given to listen() holds a plain `this`, so the endpoint is closed on its own
    // queue, and waited for, before the members go.
    queue.sync([&] {
      endpoint->close();
      connections.clear();
      endpoint.reset();
    });
  }

  // Each call arms one receive, and its callback arms the next after sending the bytes back. The
  // chain ends at an error or at the end of the stream; the captured pointer keeps the stream
  // alive until then.
  static void echo(std::shared_ptr<QuicStream> stream) {
    stream->receive(1, 1u << 16, [stream](std::expected<QuicReceived, QuicError> got) {
      if (!got || got->fin) return;
      stream->send(got->bytes, false, [](std::expected<void, QuicError>) {});
      echo(stream);
    });
  }
};

// Messages per second through the echo: kMessages sent with at most kWindow
// unanswered; 0 when it failed.
double rawEchoMessagesPerSecond(const QuicIdentity& id) {
  EchoServer server(id);
  qel::bench::Client client;
  if (!client.connect(server.endpoint->localAddress(), id)) return 0;
  std::promise<bool> finished;
  auto done = finished.get_future();
  // Taken after the connection stands, so the handshake is not part of the rate.
  const auto start = Clock::now();
  client.queue.sync([&] {
    struct Run {
      std::shared_ptr<QuicStream> stream;
      std::size_t sent = 0;
      std::size_t receivedBytes = 0;
      std::promise<bool>* finished;
      void fill() {
        // Counts bytes because a stream keeps no message borders. With nothing received, 256
        // messages go out and the loop stops at 262,144 < 262,144; once 1,024 bytes are back,
        // exactly one more may go.
        while (sent < kMessages && sent * kMessageBytes < receivedBytes + kWindow * kMessageBytes) {
          stream->send(message(sent++), false, [](std::expected<void, QuicError>) {});
        }
      }
    };
    auto run = std::make_shared<Run>(Run{client.connection->openStream(true).value(), 0, 0, &finished});
    // The function captures the pointer to itself, which keeps it alive between receives. Both
    // ends of the run set it to null to break that cycle; without this the run and its stream
    // would never be released.
    auto read = std::make_shared<std::function<void()>>();
    *read = [run, read] {
      run->stream->receive(1, 1u << 16, [run, read](std::expected<QuicReceived, QuicError> got) {
        if (!got) {
          // The promise may be set only once, so both this end and the successful one return
          // without arming another receive.
          run->finished->set_value(false);
          *read = nullptr;
          return;
        }
        run->receivedBytes += got->bytes.size();
        // Only the amount is checked, 20,000 × 1,024 = 20,480,000 bytes, not the content.
        if (run->receivedBytes >= kMessages * kMessageBytes) {
          run->finished->set_value(true);
          *read = nullptr;
          return;
        }
        run->fill();
        (*read)();
      });
    };
    run->fill();
    (*read)();
  });
  // The order matters: get() would block without limit if the time had run out, so it is reached
  // only when the result is ready.
  if (done.wait_for(kGiveUp) != std::future_status::ready || !done.get()) return 0;
  return static_cast<double>(kMessages) / std::chrono::duration<double>(Clock::now() - start).count();
}

// --- Through the room service. ---

// The receiving client: counts arrivals and keeps each one's time.
class Arrivals final : public room::RoomDelegate {
 public:
  void roomDidReceiveData(room::Room&, const std::shared_ptr<room::RemoteParticipant>&,
                          std::span<const std::uint8_t> payload, const std::string&) override {
    // Read before taking the lock, so that waiting for the mutex does not count as latency.
    const auto now = Clock::now();
    const std::lock_guard lock(mutex_);
    ++count_;
    const auto sequence = sequenceOf(payload);
    // The bound check keeps a number outside the current measurement from writing past the table;
    // such a message still counts as an arrival.
    if (sequence < times_.size()) times_[sequence] = now;
  }
  void reset(std::size_t expected) {
    const std::lock_guard lock(mutex_);
    count_ = 0;
    times_.assign(expected, Clock::time_point{});
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }
  std::vector<Clock::time_point> times() const {
    // Returns a copy, so the caller can work through it without holding the lock.
    const std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::vector<Clock::time_point> times_;
};

// Turns a call that reports through a completion into a blocking one. Call it from a thread the
// completion does not need, or it can only time out.
room::RoomResult<void> waitFor(std::move_only_function<void(room::RoomCompletion<void>)> start) {
  // Shared with the completion, so one that comes after the timeout still finds a promise to set.
  auto promise = std::make_shared<std::promise<room::RoomResult<void>>>();
  auto future = promise->get_future();
  start([promise](room::RoomResult<void> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(kGiveUp) != std::future_status::ready) {
    return std::unexpected(room::RoomError(room::RoomErrorCode::cancelled, "no answer"));
  }
  return future.get();
}

struct RoomPair {
  // Members are destroyed in reverse order, so the rooms go before the link they were created on,
  // and the service goes last.
  std::unique_ptr<qel::room_server::LocalRoomService> service;
  room::NetworkRoomLink link;
  std::shared_ptr<room::Room> sender;
  std::shared_ptr<room::Room> receiver;
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();

  bool start() {
    auto started = qel::room_server::LocalRoomService::start();
    if (!started) {
      std::fprintf(stderr, "room service: %s\n", started.error().c_str());
      return false;
    }
    service = std::move(*started);
    // The room and both grants have to exist before the clients present their tokens below.
    service->rules()->createRoom("bench");
    service->rules()->registerGrant("token-sender", {"bench", "sender", "Sender", {}, {}});
    service->rules()->registerGrant("token-receiver", {"bench", "receiver", "Receiver", {}, {}});
    sender = room::Room::create(link);
    receiver = room::Room::create(link);
    // Added before the client connects, so no message can arrive ahead of it.
    receiver->addDelegate(arrivals);
    // The receiver joins first; by the time the sender is in the room, there is someone to deliver
    // to.
    for (const auto& [client, token] : {std::pair{receiver, "token-receiver"}, std::pair{sender, "token-sender"}}) {
      const auto joined = waitFor([&](auto done) {
        client->connect(service->url("bench"), token, {.autoSubscribe = false, .reconnectAttempts = 0},
                        std::move(done));
      });
      if (!joined) {
        std::fprintf(stderr, "join: %s\n", joined.error().what());
        return false;
      }
    }
    return true;
  }
  ~RoomPair() {
    // After a failed start() either pointer may still be null. Results are ignored, as nothing is
    // left to do about them.
    for (const auto& client : {sender, receiver}) {
      if (client) (void)waitFor([&](auto done) { client->disconnect(std::move(done)); });
    }
  }

  void publish(std::uint64_t sequence, room::RoomCompletion<void> done) {
    const auto bytes = message(sequence);
    sender->localParticipant()->publishData(bytes, room::DataPublishOptions{"bench", true, {}}, std::move(done));
  }

  bool waitForArrivals(std::size_t expected) const {
    const auto until = Clock::now() + kGiveUp;
    // Polls every 200 µs, so the end of a run is seen at most slightly late, which is little
    // against 20,000 messages.
    while (arrivals->count() < expected) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
};

// Completions of the messages a measurement sent; shared with them, so one
// that comes late finds it still there.
struct Sent {
  std::atomic<std::size_t> completed{0};
  std::atomic<bool> failed{false};
};

double roomMessagesPerSecond(RoomPair& pair) {
  pair.arrivals->reset(kMessages);
  // New for each run, so a late failure from an earlier run cannot spoil this one.
  auto sent = std::make_shared<Sent>();
  const auto start = Clock::now();
  for (std::size_t next = 0; next < kMessages && !sent->failed; ++next) {
    // Messages 0 to 255 go at once; number 256 waits for the first arrival. The window follows
    // arrivals at the receiver, not completions at the sender, to match the echo. A failure ends
    // the wait too.
    while (next >= pair.arrivals->count() + kWindow && !sent->failed) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    pair.publish(next, [sent](room::RoomResult<void> result) {
      if (!result) sent->failed = true;
      ++sent->completed;
    });
  }
  if (sent->failed || !pair.waitForArrivals(kMessages)) return 0;
  return static_cast<double>(kMessages) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The 99th percentile of send-to-arrival times at one message a millisecond.
std::optional<double> roomLatencyP99Ms(RoomPair& pair) {
  pair.arrivals->reset(kLatencyMessages);
  std::vector<Clock::time_point> sentAt(kLatencyMessages);
  auto sent = std::make_shared<Sent>();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kLatencyMessages; ++i) {
    // Sleeps until a fixed point rather than for a period, so delays do not add up: message 500 is
    // due 500 ms after the start even if 499 was late.
    std::this_thread::sleep_until(start + i * kLatencyInterval);
    // Taken just before publishing, so time spent inside the call counts as latency, while a late
    // wake-up does not.
    sentAt[i] = Clock::now();
    pair.publish(i, [sent](room::RoomResult<void> result) {
      if (!result) sent->failed = true;
      ++sent->completed;
    });
  }
  // Each message needs an arrival time, since a missing one would give a meaningless difference
  // below.
  if (!pair.waitForArrivals(kLatencyMessages) || sent->failed) return std::nullopt;
  const auto arrivedAt = pair.arrivals->times();
  std::vector<double> millis;
  for (std::size_t i = 0; i < kLatencyMessages; ++i) {
    millis.push_back(std::chrono::duration<double, std::milli>(arrivedAt[i] - sentAt[i]).count());
  }
  // Multiplies before dividing to keep integer precision: 3,000 × 99 / 100 = 2,970, which leaves
  // 29 values after it in order.
  const auto at = millis.begin() + static_cast<std::ptrdiff_t>(millis.size() * 99 / 100);
  // Puts the right value at this position without sorting the rest.
  std::nth_element(millis.begin(), at, millis.end());
  return *at;
}

}  // namespace

int main() {
  const QuicIdentity id = qel::bench::identity();
  double raw = 0;
  // A failed run returns 0 and cannot lower the best. If raw stays 0, all the runs failed, and the
  // check further down avoids dividing by it.
  for (int run = 0; run < kRuns; ++run) raw = std::max(raw, rawEchoMessagesPerSecond(id));
  std::printf("raw QUIC stream echo: %.0f messages/s (%zu B, %zu messages, best of %d)\n", raw, kMessageBytes,
              kMessages, kRuns);

  RoomPair pair;
  // Only a room that cannot be set up ends the program with 1; a failed measurement is reported in
  // its ratio line instead.
  if (!pair.start()) return 1;
  double through = 0;
  for (int run = 0; run < kRuns; ++run) through = std::max(through, roomMessagesPerSecond(pair));
  std::printf("room data: %.0f messages/s (reliable, one sender to one receiver, best of %d)\n", through, kRuns);
  const auto p99 = roomLatencyP99Ms(pair);

  if (raw > 0) {
    std::printf("ratio room-data-msgs: %.2f (goal >= 0.5 of raw QUIC messages/s)\n", through / raw);
  } else {
    std::printf("ratio room-data-msgs: reference failed (goal >= 0.5 of raw QUIC messages/s)\n");
  }
  if (p99) {
    std::printf("ratio room-data-p99-ms: %.2f (goal < 5)\n", *p99);
  } else {
    std::printf("ratio room-data-p99-ms: not every message arrived (goal < 5)\n");
  }
  return 0;
}
