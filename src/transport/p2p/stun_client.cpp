/*
 * Asks a server which address and port it sees for a local UDP port, and decodes the answer.
 * singleAttempt() does the work: it draws a transaction ID, builds the request, opens a flow and
 * suspends until a reply, an error or the timer settles the shared AttemptCompletion. The other
 * two operations are built on it, one repeating it in sequence against one server, the other
 * running it against several servers at once. The flow's handlers and the timer run on different
 * loops, so the once flag in AttemptCompletion decides which outcome counts.
 */
#include "transport/p2p/stun_client.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/data/random.hpp"
#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/task_group.hpp"
#include "transport/p2p/once_flag.hpp"
#include "transport/p2p/udp_flow.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
// Type (2 bytes), length (2), cookie (4) and transaction ID (12). The length field in a message
// does not count these 20 bytes.
constexpr std::size_t kHeaderBytes = 20;

// Big-endian, as STUN sends its integers. Nothing is checked here: the caller must know that `at +
// 1` lies inside `bytes`.
std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(readU16(bytes, at)) << 16) | readU16(bytes, at + 2);
}

std::shared_ptr<spdlog::logger> stunLog() { return transportLogger(TransportLoggerOwner::stunClient); }

// `value` is the attribute's value, cut to its declared length.
STUNResult decodeAddress(std::span<const std::uint8_t> value, bool xored, std::span<const std::uint8_t> response) {
  // The fixed part is a byte that is ignored, the family, and a two-byte port; the address starts
  // at offset 4.
  if (value.size() < 4) return std::unexpected(STUNError::of(STUNError::Kind::invalidAttribute));
  const std::uint8_t family = value[1];
  std::uint16_t port = readU16(value, 2);
  // The port is masked with the cookie's upper half, 0x2112: bytes 2C 84 become 0x0D96, port 3478.
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (family == 1 && value.size() >= 8) {
    std::array<std::uint8_t, 4> address{};
    // The IPv4 key is bytes 4 to 7 of the response, which the parser has already matched against
    // the cookie. E1 12 A6 43 becomes C0 00 02 01, or 192.0.2.1.
    for (std::size_t i = 0; i < 4; ++i) address[i] = value[4 + i] ^ (xored ? response[4 + i] : 0);
    return STUNReflexiveAddress{fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]), port};
  }
  if (family == 2 && value.size() >= 20) {
    // The key: the cookie and the transaction ID, bytes 4 to 19 of the response.
    std::array<std::uint8_t, 16> address{};
    for (std::size_t i = 0; i < 16; ++i) address[i] = value[4 + i] ^ (xored ? response[4 + i] : 0);
    std::string text;
    for (std::size_t group = 0; group < 8; ++group) {
      if (group != 0) text += ':';
      // Leading zeros are dropped but zero groups are kept: bytes 0D B8 print as "db8" and 00 00
      // as "0".
      text += fmt::format("{:x}", (address[2 * group] << 8) | address[2 * group + 1]);
    }
    return STUNReflexiveAddress{std::move(text), port};
  }
  return std::unexpected(STUNError::unsupportedAddressFamily(family));
}

std::chrono::nanoseconds attemptDuration(double timeoutSeconds) {
  // Clamped before conversion: a day is longer than any caller waits.
  const double seconds = std::isfinite(timeoutSeconds) ? std::clamp(timeoutSeconds, 0.0, 86400.0) : 0.0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

std::string networkErrorText(std::error_code error) { return error.message(); }

// Completes one attempt exactly once, from whichever of the flow's handlers
// and the timer gets there first; the flow is cancelled before the waiter
// resumes.
struct AttemptCompletion {
  AttemptCompletion(std::shared_ptr<UdpFlow> f, platform::Completer<STUNResult> d)
      : flow(std::move(f)), done(std::move(d)) {}

  OnceFlag once;
  std::shared_ptr<UdpFlow> flow;
  platform::Completer<STUNResult> done;

  void complete(STUNResult result) {
    // Cancelling the flow makes it report `cancelled`, which comes back here; the claim already
    // taken turns that late call into a no-op.
    if (!once.trySet()) return;
    flow->cancel();
    done(std::move(result));
  }
};

// Sends the request and, only once the send has succeeded, waits for one datagram. Whatever that
// datagram parses to, address or error, is the outcome of the attempt. Each callback captures
// `attempt`, which keeps the flow alive between the steps.
void onReady(const std::shared_ptr<AttemptCompletion>& attempt, std::array<std::uint8_t, 20> request,
             STUNTransactionID transactionID) {
  const auto flow = attempt->flow;
  flow->send(std::vector<std::uint8_t>(request.begin(), request.end()), [attempt, transactionID](std::error_code error) {
    if (error) {
      attempt->complete(std::unexpected(STUNError::sendFailed(networkErrorText(error))));
      return;
    }
    attempt->flow->receive(kSTUNMaximumResponseBytes, [attempt, transactionID](std::error_code receiveError,
                                                                               std::vector<std::uint8_t> datagram) {
      if (receiveError) {
        attempt->complete(std::unexpected(STUNError::receiveFailed(networkErrorText(receiveError))));
        return;
      }
      if (datagram.size() < kHeaderBytes) {
        attempt->complete(std::unexpected(STUNError::of(STUNError::Kind::invalidResponse)));
        return;
      }
      attempt->complete(parseSTUNBindingResponse(datagram, transactionID));
    });
  });
}

}  // namespace

std::string STUNError::description() const {
  // There is no default case, so a compiler can warn about a kind added without a text; the return
  // after the switch covers values outside the enum.
  switch (kind_) {
    case Kind::sendFailed: return "STUN send failed: " + networkError_;
    case Kind::receiveFailed: return "STUN receive failed: " + networkError_;
    case Kind::connectionFailed: return "STUN connection failed: " + networkError_;
    case Kind::unexpectedMessageType: return fmt::format("Unexpected STUN message type: 0x{:x}", messageType_);
    case Kind::unsupportedAddressFamily: return fmt::format("Unsupported address family: {}", family_);
    case Kind::timeout: return "STUN request timed out";
    case Kind::cancelled: return "STUN request cancelled";
    case Kind::invalidResponse: return "Invalid STUN response";
    case Kind::invalidMagicCookie: return "Invalid STUN magic cookie";
    case Kind::transactionIdMismatch: return "STUN transaction ID mismatch";
    case Kind::noMappedAddress: return "No MAPPED-ADDRESS in STUN response";
    case Kind::invalidAttribute: return "Invalid STUN attribute";
  }
  return "Invalid STUN response";
}

std::array<std::uint8_t, 20> buildSTUNBindingRequest(const STUNTransactionID& transactionID) {
  std::array<std::uint8_t, 20> request{};
  request[0] = kBindingRequest >> 8;
  request[1] = kBindingRequest & 0xFF;
  // Bytes 2-3: message length 0.
  request[4] = 0x21;
  request[5] = 0x12;
  request[6] = 0xA4;
  request[7] = 0x42;
  std::ranges::copy(transactionID, request.begin() + 8);
  return request;
}

// Checks run from the header inward: size, type, cookie, then transaction ID, and the first
// mismatch is the error returned. Attributes are looked at only after all four hold, which is what
// lets decodeAddress() use bytes 4 to 19 as its key.
STUNResult parseSTUNBindingResponse(std::span<const std::uint8_t> response, const STUNTransactionID& transactionID) {
  if (response.size() < kHeaderBytes) return std::unexpected(STUNError::of(STUNError::Kind::invalidResponse));
  const std::uint16_t type = readU16(response, 0);
  if (type != kBindingSuccess) return std::unexpected(STUNError::unexpectedMessageType(type));
  if (readU32(response, 4) != kMagicCookie) return std::unexpected(STUNError::of(STUNError::Kind::invalidMagicCookie));
  if (!std::ranges::equal(response.subspan(8, 12), transactionID)) {
    return std::unexpected(STUNError::of(STUNError::Kind::transactionIdMismatch));
  }
  // The walk stops at the declared end or the received end, whichever is first. A declared length
  // of 12 gives 32, even if 40 bytes arrived.
  const std::size_t end = std::min<std::size_t>(response.size(), std::size_t{readU16(response, 2)} + kHeaderBytes);
  std::size_t position = kHeaderBytes;
  while (position + 4 <= end) {
    const std::uint16_t attribute = readU16(response, position);
    const std::size_t length = readU16(response, position + 2);
    // A value running past the datagram ends the walk, and the result is then noMappedAddress.
    // Without this test subspan() would be given a range outside the buffer.
    if (position + 4 + length > response.size()) break;
    const auto value = response.subspan(position + 4, length);
    if (attribute == kMappedAddress) return decodeAddress(value, false, response);
    if (attribute == kXorMappedAddress) return decodeAddress(value, true, response);
    // Values are padded to a multiple of 4 and the length field leaves the padding out: a length
    // of 5 occupies 8 bytes, so the next attribute starts 12 bytes on.
    position += 4 + ((length + 3) & ~std::size_t{3});
  }
  return std::unexpected(STUNError::of(STUNError::Kind::noMappedAddress));
}

std::expected<STUNTransactionID, std::string> drawSTUNTransactionID() {
  STUNTransactionID transactionID{};
  if (auto drawn = platform::tryFillRandom(transactionID, platform::RandomQuality::nonce); !drawn) {
    return std::unexpected("secure random generator failed: " + drawn.error().description());
  }
  return transactionID;
}

const std::vector<STUNServer>& STUNClient::defaultServers() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<STUNServer> servers{
      {"stun.l.google.com", 19302},
      {"stun.cloudflare.com", 3478},
      {"stun.nextcloud.com", 443},
  };
  return servers;
}

asio::awaitable<STUNResult> STUNClient::singleAttempt(Loops loops, std::uint16_t localPort, std::string server,
                                                      std::uint16_t serverPort, double timeoutSeconds) {
  const auto transactionID = drawSTUNTransactionID();
  // Reported as a send failure, before any flow exists, with the generator's own text as the
  // network error.
  if (!transactionID) co_return std::unexpected(STUNError::sendFailed(transactionID.error()));
  const auto request = buildSTUNBindingRequest(*transactionID);
  auto flow = UdpFlow::make(loops.io, std::move(server), serverPort, localPort);
  auto& owner = loops.owner;
  const auto timeout = attemptDuration(timeoutSeconds);
  auto waiting = platform::awaitCompletion<STUNResult>(
      [flow, &owner, timeout, request, id = *transactionID](platform::Completer<STUNResult> done)
          -> platform::CompletionCleanup {
        auto attempt = std::make_shared<AttemptCompletion>(flow, std::move(done));
        // Never cancelled: when it fires after another outcome its claim fails.
        owner.after(timeout, [attempt] { attempt->complete(std::unexpected(STUNError::of(STUNError::Kind::timeout))); });
        flow->start([attempt, request, id](UdpFlow::State state, std::error_code error) {
          switch (state) {
            case UdpFlow::State::ready: onReady(attempt, request, id); break;
            case UdpFlow::State::failed:
              attempt->complete(std::unexpected(STUNError::connectionFailed(networkErrorText(error))));
              break;
            case UdpFlow::State::cancelled:
              attempt->complete(std::unexpected(STUNError::of(STUNError::Kind::cancelled)));
              break;
          }
        });
        // The caller's cancellation does not stop an attempt in progress.
        return {};
      });
  co_return co_await std::move(waiting);
}

asio::awaitable<STUNResult> STUNClient::discoverReflexiveAddress(Loops loops, std::uint16_t localPort,
                                                                 std::string server, std::uint16_t serverPort,
                                                                 double timeoutSeconds, int retries) {
  const auto log = stunLog();
  // `retries` counts the attempts after the first: 2 allows three attempts in all, and a negative
  // value still allows one.
  retries = std::max(retries, 0);
  for (int attempt = 0;; ++attempt) {
    // Each round draws a new transaction ID and opens a new flow on the same local port. There is
    // no pause between rounds, and each has the full timeout, so 2 s with 2 retries can take about
    // 6 s.
    auto outcome = co_await singleAttempt(loops, localPort, server, serverPort, timeoutSeconds);
    if (outcome) {
      log->info("STUN reflexive address: {}:{} (local port {})", outcome->ip, outcome->port, localPort);
      co_return outcome;
    }
    log->warn("STUN attempt {} failed: {}", attempt, outcome.error().description());
    if (attempt >= retries) co_return outcome;
    log->debug("STUN retry {}/{}", attempt + 1, retries);
  }
}

// Runs one attempt per server side by side, without retries, and returns the first address to
// arrive rather than the one from the first server listed.
asio::awaitable<STUNResult> STUNClient::discoverReflexiveAddressMulti(Loops loops, std::uint16_t localPort,
                                                                      std::vector<STUNServer> servers,
                                                                      double timeoutSeconds) {
  using Found = std::optional<STUNReflexiveAddress>;
  platform::TaskGroup<Found> group(loops.owner);
  for (const auto& server : servers) {
    group.spawn([loops, localPort, server, timeoutSeconds]() -> asio::awaitable<Found> {
      auto outcome = co_await singleAttempt(loops, localPort, server.host, server.port, timeoutSeconds);
      // A failure becomes an empty value, so its particular error goes no further than this task.
      co_return outcome ? Found(std::move(*outcome)) : Found();
    });
  }
  Found first;
  while (auto next = co_await group.next()) {
    // The outer optional says that a task has finished, the inner one whether it found an address;
    // failures are passed over.
    if (*next && **next) {
      first = std::move(**next);
      break;
    }
  }
  // The others are not cut short: the call ends when the last attempt has.
  co_await group.waitAll();
  // Stands for every attempt having failed, whatever the separate causes were.
  if (!first) co_return std::unexpected(STUNError::of(STUNError::Kind::timeout));
  stunLog()->info("STUN reflexive address (multi): {}:{}", first->ip, first->port);
  co_return std::move(*first);
}

}  // namespace qel::transport
