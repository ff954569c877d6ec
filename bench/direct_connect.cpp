// The direct path's connect on loopback: connectToServer (handshake, pin,
// preface, acknowledgement) against a plain QUIC client of the same layer
// that does a handshake and one 50-byte request with an 18-byte reply on a
// stream. Both dial a fresh UDP socket through the same dialer, so the
// ratio is what the direct path's own steps cost on top. The host's start
// (identity, credential, listener) is timed on its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "transport/direct/quic_direct_options.hpp"
#include "transport/direct/quic_direct_tls_identity.hpp"
#include "transport/direct/quic_direct_transport.hpp"
#include "transport/quic_dialer.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
using platform::quic::QuicConnection;
using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;

// Each round adds at most one sample per side, so 200 rounds leave about two samples above the
// p99.
constexpr int kRounds = 200;

// Sorts its own copy, so the caller's samples keep their order, and takes the nearest rank rather
// than interpolating. With 200 values, p = 0.5 gives 99.5 + 0.5 = index 100 and p = 0.99 gives
// 197.01 + 0.5, cut to index 197. The list must not be empty, since size() - 1 would wrap around;
// main checks for that first.
double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

transport::QUICDirectTransport::Options options(std::shared_ptr<platform::SerialQueue> queue) {
  transport::QUICDirectTransport::Options options;
  options.networkQueue = std::move(queue);
  options.environment = transport::Environment{};
  options.interfaces = std::make_shared<platform::ListedInterfaceAddressSource>(std::vector<platform::InterfaceAddress>{});
  return options;
}

// One direct connect; the host is started before the clock runs.
std::optional<double> directConnect(transport::QUICDirectTransport& host, transport::QUICDirectTransport& client,
                                    std::vector<double>& hostStarts) {
  // Both ends are stopped first because the same two transports serve every round: the connection
  // of the round before must not carry over. This happens before either clock starts, so teardown
  // is in neither figure.
  host.stop();
  client.stop();
  const auto startBegin = Clock::now();
  auto endpoint = host.startServer("", 0);
  // Recorded before the result is checked, so hostStarts gains one entry per round even when the
  // start fails.
  hostStarts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - startBegin).count());
  if (!endpoint) return std::nullopt;
  std::promise<bool> done;
  const auto begin = Clock::now();
  // Port, fingerprint and client credential come from the start just made, so a client can't reuse
  // the values of an earlier round.
  client.connectToServer("127.0.0.1", endpoint->port, endpoint->tlsFingerprint,
                         {"client-auth-v1", "single-bidi-carrier-v1", "media-credit-stream-v1"}, endpoint->clientAuth,
                         1.5, [&](std::expected<void, transport::QUICDirectError> result) {
                           done.set_value(result.has_value());
                         });
  // The callback holds `done` by reference, so the function has to block here until the result
  // arrives. The time therefore includes waking this thread, as it does in plainRequest.
  const bool ok = done.get_future().get();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  return ok ? std::optional(ms) : std::nullopt;
}

// The plain request: a handshake, 50 bytes out and 18 back on one stream.
struct PlainServer {
  // Held by reference: the queue must outlive the server, because the destructor still runs work
  // on it. In main the queue is declared first and so is destroyed last.
  platform::SerialQueue& queue;
  std::shared_ptr<platform::quic::QuicEndpoint> socket;
  // Holds a reference to each accepted connection until the destructor clears the list, so it
  // grows by one with every handshake of the run.
  std::vector<std::shared_ptr<QuicConnection>> accepted;

  PlainServer(platform::SerialQueue& queue, const platform::quic::QuicIdentity& identity) : queue(queue) {
    // Binding and listening run on the queue and are complete when the constructor returns, so
    // main can read the socket's port straight away. A failed bind throws from value().
    queue.sync([&] {
      socket = platform::quic::QuicEndpoint::bind(queue, *platform::quic::QuicAddress::parse("::", 0),
                                                  platform::quic::QuicBindOptions{.sharePort = true})
                   .value();
      socket->listen(transport::directServerConfiguration(identity), [this](auto connection) {
        accepted.push_back(connection);
        connection->setNewStreamHandler([](std::shared_ptr<QuicStream> stream) {
          // The closure holds the stream, which keeps it alive until the request has arrived. Only
          // a full 50 bytes get an answer; an error or a shorter read gets none.
          stream->receive(50, 50, [stream](std::expected<QuicReceived, QuicError> got) {
            if (got && got->bytes.size() == 50) {
              stream->send(std::vector<std::uint8_t>(18, 0xFB), false, [](std::expected<void, QuicError>) {});
            }
          });
        });
      });
    });
  }
  ~PlainServer() {
    queue.sync([&] {
      socket->close();
      accepted.clear();
    });
  }
};

std::optional<double> plainRequest(platform::SerialQueue& clientQueue, transport::QUICDialer& dialer,
                                   std::uint16_t port, const std::string& fingerprint) {
  // These locals are shared with the callbacks on the client queue. Until the result is in, this
  // thread touches only the future; afterwards it reaches the dial and the stream through the
  // queue.
  std::promise<bool> done;
  std::shared_ptr<transport::QUICDial> dial;
  std::shared_ptr<QuicStream> stream;
  const auto begin = Clock::now();
  clientQueue.post([&] {
    dial = dialer.dial("127.0.0.1", port, transport::directClientConfiguration(fingerprint),
                       [&](std::expected<std::shared_ptr<QuicConnection>, QuicError> dialled) {
                         if (!dialled) {
                           // `done` may be set only once, so each failure branch returns at once
                           // and the success path leaves it to the reply.
                           done.set_value(false);
                           return;
                         }
                         auto opened = (*dialled)->openStream(true);
                         if (!opened) {
                           done.set_value(false);
                           return;
                         }
                         // Stored outside the callback so that the stream outlives it while the
                         // reply is on its way.
                         stream = *opened;
                         stream->send(std::vector<std::uint8_t>(50, 0xFC), false, [](std::expected<void, QuicError>) {});
                         stream->receive(18, 18, [&](std::expected<QuicReceived, QuicError> got) {
                           done.set_value(got && got->bytes.size() == 18);
                         });
                       });
  });
  const bool ok = done.get_future().get();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  // Cleanup runs on the client queue, behind the posted dial, so `dial` has been assigned by the
  // time it is read. It also comes before the locals go out of scope, and after the clock was
  // read, so it isn't measured.
  clientQueue.sync([&] {
    stream.reset();
    if (dial) dial->cancel();
    dial.reset();
  });
  return ok ? std::optional(ms) : std::nullopt;
}

}  // namespace

int main() {
  // One identity serves the plain server for the whole run, and its fingerprint is what
  // plainRequest gives the client configuration to check against.
  auto identity = transport::makeDirectTLSIdentity(platform::SystemClocks::instance());
  if (!identity) {
    std::fprintf(stderr, "no identity: %s\n", identity.error().description().c_str());
    return 1;
  }
  auto hostQueue = std::make_shared<platform::SerialQueue>("bench.direct-host");
  auto clientQueue = std::make_shared<platform::SerialQueue>("bench.direct-client");
  auto host = transport::QUICDirectTransport::make(transport::QUICDirectRole::server, false, options(hostQueue));
  auto client = transport::QUICDirectTransport::make(transport::QUICDirectRole::client, false, options(clientQueue));
  // The plain server shares the host transport's queue, and plainRequest the client transport's,
  // so both measurements run on the same pair of queues.
  PlainServer plain(*hostQueue, identity->identity);
  // The server was bound to port 0, so the port the system picked has to be read back.
  const std::uint16_t plainPort = plain.socket->localAddress().port();
  auto dialer = transport::makeUdpQuicDialer(*clientQueue);

  std::vector<double> direct;
  std::vector<double> reference;
  std::vector<double> hostStarts;
  // Counts failed attempts, not rounds: one round can add two, one for each side.
  int failures = 0;
  // Interleaved, so that a busy machine weighs on both alike.
  for (int round = 0; round < kRounds; ++round) {
    if (auto ms = directConnect(*host, *client, hostStarts)) {
      direct.push_back(*ms);
    } else {
      ++failures;
    }
    if (auto ms = plainRequest(*clientQueue, *dialer, plainPort, identity->fingerprint)) {
      reference.push_back(*ms);
    } else {
      ++failures;
    }
  }
  client->stop();
  host->stop();
  // An empty sync returns once the work queued before it has run, so what the stops left on the
  // queues is finished before the results are printed.
  hostQueue->sync([] {});
  clientQueue->sync([] {});
  // Guards the percentiles and the division below. hostStarts needs no check of its own: a sample
  // in `direct` means at least one start was recorded.
  if (direct.empty() || reference.empty()) {
    std::printf("ratio direct-connect: not measured (%d failed rounds) (goal <= 1.2)\n", failures);
    return 1;
  }
  std::printf("host start: p50 %.2f ms, p99 %.2f ms\n", percentile(hostStarts, 0.5), percentile(hostStarts, 0.99));
  std::printf("direct connect: p50 %.3f ms, p99 %.3f ms (%zu rounds)\n", percentile(direct, 0.5),
              percentile(direct, 0.99), direct.size());
  std::printf("plain request: p50 %.3f ms, p99 %.3f ms (%zu rounds)\n", percentile(reference, 0.5),
              percentile(reference, 0.99), reference.size());
  if (failures > 0) std::printf("failed rounds: %d\n", failures);
  // The ratio compares medians, so a few slow rounds hardly move it: 2.4 ms against 2.0 ms prints
  // 1.20. The p99 values stand beside it to show the tail.
  std::printf("ratio direct-connect: %.2f (goal <= 1.2) p99 %.3f ms vs %.3f ms\n",
              percentile(direct, 0.5) / percentile(reference, 0.5), percentile(direct, 0.99),
              percentile(reference, 0.99));
  return 0;
}
