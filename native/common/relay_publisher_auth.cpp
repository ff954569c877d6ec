/*
 * Authenticates a publisher on an open QUIC connection and returns the two streams its session
 * goes on with. The steps run strictly in turn: open the auth stream, send the token and room
 * message, read the reply, open a second stream, write its sentinel. The first step that fails or
 * times out ends the coroutine with an error naming that step.
 */
#include <array>
#include <string>
#include <utility>

#include "common/quic_awaitables.hpp"
#include "common/relay_auth.hpp"
#include "common/within_timeout.hpp"

namespace qel::native {

using platform::quic::QuicConnection;
using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;

namespace {

// A step's failure: its own text, with what went wrong beneath it.
template <class T>
std::optional<NativeError> stepFailure(const std::optional<std::expected<T, QuicError>>& outcome, const char* text) {
  // An empty optional means withinTimeout ran out; a held error is the QUIC layer's own. This test
  // must come first, because the next one dereferences the optional.
  if (!outcome) return NativeError::make(text, "timed out");
  if (!*outcome) return NativeError::make(text, outcome->error().description());
  return std::nullopt;
}

// The auth stream is done with: our side finished, the relay's side no
// longer read, so the QUIC layer can forget it.
void releaseStream(QuicStream& stream) {
  stream.send({}, true, [](std::expected<void, QuicError>) {});
  stream.stopSending(0);
}

}  // namespace

// stepTimeout applies to each of the five awaited steps, not to the whole call: with 3 s per step,
// a slow relay can hold the caller for nearly 15 s. The parameters are taken by value so that they
// outlive every suspension.
asio::awaitable<std::expected<PublisherStreams, NativeError>> authenticate_publisher_v3(
    std::shared_ptr<QuicConnection> connection, std::string token, std::string room, platform::Duration stepTimeout) {
  platform::RunLoop& loop = connection->loop();

  auto openingAuth = withinTimeout(loop, stepTimeout, openStream(connection, true));
  const auto opened = co_await std::move(openingAuth);
  if (auto failure = stepFailure(opened, "open publisher auth stream failed")) co_return std::unexpected(*failure);
  // One star unwraps the timeout's optional, the other the QUIC result; stepFailure has already
  // ruled out both failures.
  const std::shared_ptr<QuicStream> auth = **opened;

  auto message = build_publisher_v3_auth_message(token, room);
  if (!message) co_return std::unexpected(message.error());

  // The sending side stays open until the reply: the relay may take a
  // finished request for a client that is leaving.
  auto writing = withinTimeout(loop, stepTimeout, sendAll(auth, *message, false));
  const auto written = co_await std::move(writing);
  if (auto failure = stepFailure(written, "publisher auth write failed")) co_return std::unexpected(*failure);

  auto reading = withinTimeout(loop, stepTimeout, receive(auth, 1, 1));
  const auto reply = co_await std::move(reading);
  if (auto failure = stepFailure(reply, "publisher auth response read failed")) co_return std::unexpected(*failure);
  const QuicReceived& received = **reply;
  // A stream that ends early counts as a successful read of no bytes, so stepFailure does not
  // catch it, and front() below needs at least one byte.
  if (received.bytes.empty()) {
    co_return std::unexpected(
        NativeError::make("publisher auth response read failed", "stream ended before the reply"));
  }
  if (received.bytes.front() != kRelayAuthAccepted)
    co_return std::unexpected(NativeError::make("publisher auth rejected"));

  auto openingPersistent = withinTimeout(loop, stepTimeout, openStream(connection, false));
  const auto persistentOpened = co_await std::move(openingPersistent);
  if (auto failure = stepFailure(persistentOpened, "open v3 persistent media stream failed")) {
    co_return std::unexpected(*failure);
  }
  const std::shared_ptr<QuicStream> persistent = **persistentOpened;

  // The sentinel has to be the first thing on this stream. It is sent without finishing, so that
  // records can follow it.
  const std::array<std::uint8_t, 1> sentinel{kPersistentStreamSentinel};
  auto writingSentinel = withinTimeout(loop, stepTimeout, sendAll(persistent, sentinel, false));
  const auto sentinelWritten = co_await std::move(writingSentinel);
  if (auto failure = stepFailure(sentinelWritten, "write v3 persistent stream sentinel failed")) {
    co_return std::unexpected(*failure);
  }

  releaseStream(*auth);
  co_return PublisherStreams{auth, persistent};
}

}  // namespace qel::native
