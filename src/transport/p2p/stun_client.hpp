// Learns the server-reflexive address of a local UDP port: one STUN Binding
// request (RFC 5389, no attributes) to a STUN server, and the address its
// Binding success response carries. Nothing is kept between calls; every
// attempt has its own flow and its own strand ("com.qel.stun-client" in
// logs) of the shared I/O loop.
//
//   STUNClient::Loops loops{.owner = ownerLoop, .io = ioLoop};
//   auto address = co_await STUNClient::discoverReflexiveAddressMulti(loops, listenerPort, servers, 2.0);
//
// Thread note: the operations are coroutines on `loops.owner`, whose timers
// bound every attempt; the flows' sockets live on `loops.io`. The parsers are
// pure.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/runtime/run_loop.hpp"

namespace qel::transport {

struct STUNReflexiveAddress {
  std::string ip;  // "192.0.2.1", or eight uncompressed groups "2001:db8:0:0:0:0:0:1"
  std::uint16_t port = 0;

  friend bool operator==(const STUNReflexiveAddress&, const STUNReflexiveAddress&) = default;
};

struct STUNServer {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const STUNServer&, const STUNServer&) = default;
};

class STUNError {
 public:
  enum class Kind : std::uint8_t {
    sendFailed,
    receiveFailed,
    connectionFailed,
    unexpectedMessageType,
    unsupportedAddressFamily,
    timeout,
    cancelled,
    invalidResponse,
    invalidMagicCookie,
    transactionIdMismatch,
    noMappedAddress,
    invalidAttribute,
  };

  static STUNError sendFailed(std::string networkError) { return {Kind::sendFailed, std::move(networkError)}; }
  static STUNError receiveFailed(std::string networkError) { return {Kind::receiveFailed, std::move(networkError)}; }
  static STUNError connectionFailed(std::string networkError) {
    return {Kind::connectionFailed, std::move(networkError)};
  }
  static STUNError unexpectedMessageType(std::uint16_t type) {
    STUNError error{Kind::unexpectedMessageType};
    error.messageType_ = type;
    return error;
  }
  static STUNError unsupportedAddressFamily(std::uint8_t family) {
    STUNError error{Kind::unsupportedAddressFamily};
    error.family_ = family;
    return error;
  }
  static STUNError of(Kind kind) { return {kind}; }

  Kind kind() const { return kind_; }
  // "STUN request timed out", "Unexpected STUN message type: 0x111", ...
  std::string description() const;

  friend bool operator==(const STUNError&, const STUNError&) = default;

 private:
  STUNError(Kind kind, std::string networkError = {}) : kind_(kind), networkError_(std::move(networkError)) {}

  Kind kind_;
  std::string networkError_;
  std::uint16_t messageType_ = 0;
  std::uint8_t family_ = 0;
};

using STUNTransactionID = std::array<std::uint8_t, 12>;
using STUNResult = std::expected<STUNReflexiveAddress, STUNError>;

inline constexpr std::size_t kSTUNMaximumResponseBytes = 548;

std::array<std::uint8_t, 20> buildSTUNBindingRequest(const STUNTransactionID& transactionID);

// Reads a Binding success response for `transactionID`; never reads outside
// `response`.
STUNResult parseSTUNBindingResponse(std::span<const std::uint8_t> response, const STUNTransactionID& transactionID);

// Twelve bytes from the secure generator; its failure is an error (a
// predictable identifier would let anyone on the path answer for the server),
// described as the generator's own failure.
std::expected<STUNTransactionID, std::string> drawSTUNTransactionID();

class STUNClient {
 public:
  struct Loops {
    platform::RunLoop& owner;  // runs the operations and their timers
    platform::RunLoop& io;     // carries the flows' sockets
  };

  // The compiled-in public servers (P2PNetworkSettings decides what a
  // program uses).
  static const std::vector<STUNServer>& defaultServers();

  static asio::awaitable<STUNResult> discoverReflexiveAddress(Loops loops, std::uint16_t localPort,
                                                              std::string server, std::uint16_t serverPort,
                                                              double timeoutSeconds, int retries);

  static asio::awaitable<STUNResult> discoverReflexiveAddressMulti(Loops loops, std::uint16_t localPort,
                                                                   std::vector<STUNServer> servers,
                                                                   double timeoutSeconds);

  static asio::awaitable<STUNResult> singleAttempt(Loops loops, std::uint16_t localPort, std::string server,
                                                   std::uint16_t serverPort, double timeoutSeconds);
};

}  // namespace qel::transport
