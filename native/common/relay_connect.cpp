/*
 * Gets from a host name to one live QUIC connection. The overload taking a runtime wraps the
 * blocking resolver as a coroutine and calls the overload with a deadline, which bounds lookup and
 * race together. The race spawns one staggered attempt per address, takes the first success, then
 * cancels the rest and waits for them, so that no second connection stays up. Failures travel as
 * values, and exceptions from attempts are turned into error texts.
 */
#include "common/relay_connect.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/quic_awaitables.hpp"
#include "common/within_timeout.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task_group.hpp"

namespace qel::native {

using platform::quic::QuicAddress;
using platform::quic::QuicConnection;

namespace {

// Ends a connection that lost the race or whose attempt was abandoned.
class CancelUnlessKept {
 public:
  // Guards the connection across a suspension: if the attempt is cancelled or fails during the
  // handshake, unwinding runs the destructor, which cancels the connection. After keep() the
  // destructor does nothing.
  explicit CancelUnlessKept(std::shared_ptr<QuicConnection> connection) : connection_(std::move(connection)) {}
  ~CancelUnlessKept() {
    if (connection_) connection_->cancel();
  }
  CancelUnlessKept(const CancelUnlessKept&) = delete;
  CancelUnlessKept& operator=(const CancelUnlessKept&) = delete;
  void keep() { connection_.reset(); }

 private:
  std::shared_ptr<QuicConnection> connection_;
};

// One attempt. The endpoint is a copy: an attempt may wake once more after
// the race that started it has gone.
asio::awaitable<RelayConnection> connectAttempt(RelayEndpoint endpoint, std::string host, QuicAddress address,
                                                std::size_t index) {
  // The delay depends on the index alone, so attempt 3 waits 750 ms even if the earlier ones
  // failed at once. The cap keeps the cast to int in range.
  if (index > 0)
    co_await platform::sleepFor(*endpoint.loop,
                                kRelayAttemptStagger * static_cast<int>(std::min<std::size_t>(index, 1u << 20)));
  const std::string where = host + " at " + address.toString();
  auto started = endpoint.connect(address, unbracketedHost(host));
  if (!started)
    co_return std::unexpected(NativeError::make("connect start failed for " + where, started.error().description()));
  const auto connection = *started;
  CancelUnlessKept guard(connection);
  auto ready = co_await waitReady(connection);
  if (!ready)
    co_return std::unexpected(NativeError::make("QUIC handshake failed for " + where, ready.error().description()));
  guard.keep();
  co_return connection;
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "connection attempt ended abnormally";
  }
}

asio::awaitable<RelayConnection> resolveAndRace(RelayEndpoint endpoint, RelayTarget target,
                                                AsyncRelayResolver resolver) {
  auto lookup = resolver(unbracketedHost(target.host), target.port);
  auto resolved = co_await std::move(lookup);
  if (!resolved) co_return std::unexpected(resolved.error());
  auto addresses = dropAdjacentDuplicates(std::move(*resolved));
  // An empty list is reported here as a resolution failure; otherwise the race would answer that
  // no addresses were attempted.
  if (addresses.empty()) co_return std::unexpected(NativeError::make("DNS resolution failed for " + target.host));
  auto race = connect_relay_addresses(endpoint, target.host, std::move(addresses));
  co_return co_await std::move(race);
}

}  // namespace

std::expected<std::vector<QuicAddress>, NativeError> resolveRelayHost(const std::string& host, std::uint16_t port) {
  // Any address family is accepted. Fixing the socket type and protocol avoids one entry per
  // socket type for the same address, and the numeric service flag skips a service-name lookup for
  // the port.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, which is read before another call can change
    // it.
    const std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
    return std::unexpected(NativeError::make(text));
  }
  std::vector<QuicAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    addresses.push_back(QuicAddress::fromSockaddr(entry->ai_addr, entry->ai_addrlen));
  }
  ::freeaddrinfo(found);
  return addresses;
}

asio::awaitable<RelayConnection> connect_relay_addresses(RelayEndpoint& endpoint, std::string host,
                                                         std::vector<QuicAddress> addresses) {
  platform::TaskGroup<RelayConnection> group(*endpoint.loop);
  for (std::size_t index = 0; index < addresses.size(); ++index) {
    group.spawn(connectAttempt(endpoint, host, addresses[index], index));
  }
  std::optional<NativeError> lastFailure;
  // An outcome has three layers: no value once every attempt has been taken, an exception if the
  // attempt threw, and otherwise the attempt's own connection or error. Each failure overwrites
  // the last, so the latest one to finish is reported.
  while (auto outcome = co_await group.next()) {
    if (!*outcome) {
      lastFailure = NativeError::make(describe(outcome->error()));
      continue;
    }
    RelayConnection& result = **outcome;
    if (!result) {
      lastFailure = result.error();
      continue;
    }
    // The losers are waited for before returning, so their guards have run by then. An attempt
    // that had already succeeded has given up its guard, so the loop below must cancel its
    // connection.
    group.cancelAll();
    co_await group.waitAll();
    // Another handshake may have completed in the same turn: only one
    // connection may stay up.
    while (auto other = co_await group.next()) {
      if (*other && **other) (***other)->cancel();
    }
    co_return std::move(result);
  }
  if (lastFailure) co_return std::unexpected(std::move(*lastFailure));
  co_return std::unexpected(NativeError::make("no relay addresses were attempted"));
}

// Compares with the last kept address only, so A, A, B, A becomes A, B, A and the resolver's order
// stands.
std::vector<QuicAddress> dropAdjacentDuplicates(std::vector<QuicAddress> addresses) {
  std::vector<QuicAddress> kept;
  kept.reserve(addresses.size());
  for (const auto& address : addresses) {
    if (kept.empty() || !(kept.back() == address)) kept.push_back(address);
  }
  return kept;
}

asio::awaitable<RelayConnection> connect_relay_addresses(NativeRuntime& runtime, RelayEndpoint& endpoint,
                                                         RelayTarget target, platform::Duration deadline,
                                                         RelayResolver resolver) {
  // Name resolution blocks: it runs on the runtime's blocking thread.
  AsyncRelayResolver offLoop = [&runtime, resolver = std::move(resolver)](std::string host, std::uint16_t port) {
    // The job holds its own copies of the resolver, host and port. `runtime` is held by reference
    // and must outlive the connect.
    return runtime.blocking([resolver, host, port] { return resolver(host, port); });
  };
  auto connecting = connect_relay_addresses(endpoint, target, deadline, std::move(offLoop));
  co_return co_await std::move(connecting);
}

asio::awaitable<RelayConnection> connect_relay_addresses(RelayEndpoint& endpoint, RelayTarget target,
                                                         platform::Duration deadline, AsyncRelayResolver resolver) {
  auto attempt = resolveAndRace(endpoint, target, std::move(resolver));
  // The outer result is empty when time ran out; the inner one holds the connection or the reason
  // it failed.
  auto result = co_await withinTimeout(*endpoint.loop, deadline, std::move(attempt));
  if (!result) co_return std::unexpected(NativeError::make(kRelayConnectTimedOut));
  co_return std::move(*result);
}

}  // namespace qel::native
