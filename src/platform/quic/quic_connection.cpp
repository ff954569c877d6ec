#include "platform/quic/quic_connection.hpp"

#include <algorithm>
#include <iterator>

#include "platform/quic/quic_connection_engine.hpp"
#include "platform/quic/quic_stream.hpp"

namespace qel::platform::quic {

QuicConnection::QuicConnection(RunLoop& loop, std::unique_ptr<QuicConnectionEngine> engine,
                               std::weak_ptr<QuicDatagramOutput> output)
    : loop_(loop), engine_(std::move(engine)), output_(std::move(output)) {}

QuicConnection::~QuicConnection() { timer_.cancel(); }

void QuicConnection::start() { drive(); }

QuicConnectionStats QuicConnection::stats() const { return engine_->stats(); }

std::size_t QuicConnection::queuedDatagrams() const { return engine_->queuedDatagrams(); }
std::string QuicConnection::negotiatedAlpn() const { return engine_->negotiatedAlpn(); }
const QuicPath& QuicConnection::path() const { return engine_->path(); }
bool QuicConnection::isServer() const { return engine_->isServer(); }

void QuicConnection::admit() {
  if (ended_) return;
  engine_->admit();
  drive();
}

void QuicConnection::receive(std::span<const std::uint8_t> datagram, const QuicPath& path) {
  ingest(datagram, path);
  drive();
}

void QuicConnection::ingest(std::span<const std::uint8_t> datagram, const QuicPath& path) {
  engine_->receive(datagram, path, loop_.clocks().monotonicNow());
}

void QuicConnection::onTimer() {
  timerAt_.reset();
  engine_->handleExpiry(loop_.clocks().monotonicNow());
  drive();
}

// The one write path: send, re-arm, deliver. Deliveries may call back into
// the connection (a completion sending more); that only asks for another
// round here instead of nesting.
void QuicConnection::drive() {
  if (driving_) {
    driveAgain_ = true;
    return;
  }
  auto self = shared_from_this();  // handlers may drop the last outside reference
  driving_ = true;
  do {
    driveAgain_ = false;
    std::vector<QuicDatagram> out;
    std::vector<QuicAddress> remotes;
    engine_->write(loop_.clocks().monotonicNow(), out, &remotes);
    // New IDs are routed before the datagrams announcing them leave.
    if (engine_->hasConnectionIdChanges()) {
      const std::vector<QuicConnectionIdChange> changes = engine_->takeConnectionIdChanges();
      if (auto output = output_.lock()) output->connectionIdsChanged(*this, changes);
    }
    if (engine_->hasResetTokenChanges()) {
      const std::vector<QuicResetTokenChange> changes = engine_->takeResetTokenChanges();
      if (auto output = output_.lock()) output->resetTokensChanged(*this, changes);
    }
    if (!out.empty()) {
      if (auto output = output_.lock()) sendByPath(*output, out, remotes);
    }
    armTimer();
    deliverEvents();
  } while (driveAgain_);
  driving_ = false;
  if (const QuicClosingRecord* record = engine_->closingRecord()) {
    // All that is left is answering late packets: the output may do that
    // from its own small table, and this connection need not wait.
    if (auto output = output_.lock(); output && output->keepClosingRecord(*this, *record)) engine_->handOverClosing();
  }
  if (engine_->state() == QuicEngineState::closed && !ended_) {
    // Closed without an error event (cannot happen today): still finish.
    finish(QuicConnectionState::failed,
           engine_->error().value_or(QuicError::make(QuicErrorKind::closedLocally, "connection closed")));
  }
  if (engine_->state() == QuicEngineState::closed) {
    timer_.cancel();
    if (auto output = output_.lock()) output->connectionEnded(*this);
  }
}

// Each datagram goes to the address ngtcp2 wrote it for: while a peer's new
// address is being validated, probes go there and the rest may still go to
// the old one. Runs of one destination go out as one batch.
void QuicConnection::sendByPath(QuicDatagramOutput& output, std::vector<QuicDatagram>& out,
                                const std::vector<QuicAddress>& remotes) {
  const bool onePath = remotes.size() == out.size() &&
                       std::all_of(remotes.begin(), remotes.end(), [&](const QuicAddress& r) { return r == remotes[0]; });
  if (onePath || remotes.size() != out.size()) {
    output.sendDatagrams(out, remotes.empty() ? engine_->path().remote : remotes[0]);
    return;
  }
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = start + 1;
    while (end < out.size() && remotes[end] == remotes[start]) ++end;
    std::vector<QuicDatagram> run(std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(start)),
                                  std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(end)));
    output.sendDatagrams(run, remotes[start]);
    start = end;
  }
}

// Re-arming a real timer costs a system call, and the deadline moves with
// nearly every packet. A timer that fires early is harmless (the engine has
// nothing due, and this re-arms), so it is moved only when the deadline
// comes earlier than the armed one.
void QuicConnection::armTimer() {
  const std::optional<QuicTime> at = engine_->expiry();
  if (at == timerAt_ || (at && timerAt_ && *timerAt_ <= *at)) return;
  timer_.cancel();
  timerAt_ = at;
  if (!at) return;
  const Duration delay = *at - loop_.clocks().monotonicNow();
  timer_ = loop_.after(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onTimer();
  });
}

std::shared_ptr<QuicStream> QuicConnection::streamFor(std::int64_t id, bool create) {
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second;
  if (!create) return nullptr;
  auto stream = std::make_shared<QuicStream>(weak_from_this(), id);
  streams_.emplace(id, stream);
  return stream;
}

void QuicConnection::deliverEvents() {
  for (const QuicEngineEvent& event : engine_->takeEvents()) {
    if (ended_) return;
    switch (event.kind) {
      case QuicEngineEventKind::connected: setState(QuicConnectionState::ready); break;
      case QuicEngineEventKind::streamOpened: {
        auto stream = streamFor(event.streamId, true);
        if (newStreamHandler_) newStreamHandler_(stream);
        break;
      }
      case QuicEngineEventKind::streamClosed:
        if (auto stream = streamFor(event.streamId, false)) stream->closedSeen_ = true;
        break;
      case QuicEngineEventKind::streamCreditRaised:
        if (streamCreditHandler_) streamCreditHandler_();
        break;
      case QuicEngineEventKind::closed:
        // What came before the close is the application's still: a peer
        // that finishes its stream and closes at once sends both in one
        // burst, and a receive waiting for that data gets it first. (Sends
        // still fail with the connection.)
        serviceReceivers(false);
        if (ended_) return;
        finish(QuicConnectionState::failed,
               engine_->error().value_or(QuicError::make(QuicErrorKind::protocolError, "connection failed")));
        return;
      case QuicEngineEventKind::datagramReceived:
      case QuicEngineEventKind::streamReadable:
      case QuicEngineEventKind::streamReset:
      case QuicEngineEventKind::stopSending: break;  // serviced below
    }
  }
  if (ended_) return;
  serviceReceivers(true);
  if (ended_) return;
  // Closed streams nobody waits on are forgotten, freeing their records.
  for (auto it = streams_.begin(); it != streams_.end();) {
    QuicStream& stream = *it->second;
    const bool local = (it->first & 0x1) == (engine_->isServer() ? 1 : 0);
    const bool receives = stream.isBidirectional() || !local;
    const bool readDone = !receives || stream.finDelivered_ || engine_->resetCode(it->first).has_value();
    // ngtcp2 0.12 never reports the peer's unidirectional streams closed:
    // read to the end (or reset), they are over.
    const bool over = stream.closedSeen_ || (!local && !stream.isBidirectional());
    if (over && stream.sends_.empty() && !stream.receive_ && readDone) {
      stream.ended_ = true;
      engine_->release(it->first);
      it = streams_.erase(it);
      driveAgain_ = true;  // the peer's stream credit it frees goes out now
    } else {
      ++it;
    }
  }
}

void QuicConnection::serviceReceivers(bool sendsToo) {
  serviceDatagramReceive();
  // Copy: completions may open or drop streams.
  std::vector<std::shared_ptr<QuicStream>> streams;
  streams.reserve(streams_.size());
  for (auto& [id, stream] : streams_) streams.push_back(stream);
  for (auto& stream : streams) {
    if (ended_) return;
    if (sendsToo) {
      stream->service(*this);
    } else {
      stream->serviceReceive(*this);
    }
  }
}

void QuicConnection::setState(QuicConnectionState state) {
  if (state_ == state) return;
  state_ = state;
  if (stateHandler_) stateHandler_(state_, error_);
}

// The end: every outstanding operation fails with the error, the state
// handler hears it once, and nothing is delivered afterwards.
void QuicConnection::finish(QuicConnectionState state, QuicError error) {
  if (ended_) return;
  ended_ = true;
  error_ = error;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) {
    stream->ended_ = true;
    stream->failAll(error);
    stream->enter(state == QuicConnectionState::cancelled ? QuicStreamState::cancelled : QuicStreamState::failed,
                  error);
  }
  if (datagramCompletion_) {
    auto completion = std::move(*datagramCompletion_);
    datagramCompletion_.reset();
    completion(std::unexpected(error));
  }
  auto handler = std::move(stateHandler_);
  stateHandler_ = nullptr;
  newStreamHandler_ = nullptr;
  streamCreditHandler_ = nullptr;
  state_ = state;
  if (handler) handler(state_, error_);
}

std::expected<std::shared_ptr<QuicStream>, QuicError> QuicConnection::openStream(bool bidirectional) {
  if (ended_) return std::unexpected(*error_);
  auto id = engine_->openStream(bidirectional);
  if (!id) return std::unexpected(id.error());
  return streamFor(*id, true);
}

std::expected<void, QuicError> QuicConnection::sendDatagram(std::span<const std::uint8_t> bytes) {
  if (ended_) return std::unexpected(*error_);
  auto queued = engine_->sendDatagram(bytes);
  if (!queued) return queued;
  drive();
  return {};
}

void QuicConnection::receiveDatagram(DatagramCompletion completion) {
  if (ended_) {
    completion(std::unexpected(*error_));
    return;
  }
  if (datagramCompletion_) {
    completion(
        std::unexpected(QuicError::make(QuicErrorKind::invalidArgument, "a datagram receive is already outstanding")));
    return;
  }
  datagramCompletion_ = std::move(completion);
  serviceDatagramReceive();
}

void QuicConnection::serviceDatagramReceive() {
  if (!datagramCompletion_) return;
  auto datagram = engine_->takeDatagram();
  if (!datagram) return;
  auto completion = std::move(*datagramCompletion_);
  datagramCompletion_.reset();
  completion(std::move(*datagram));
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  if (ended_) return;
  engine_->close(code, reason);
  drive();
}

void QuicConnection::cancel() {
  if (ended_) return;
  engine_->close(0, "cancelled");
  finish(QuicConnectionState::cancelled, QuicError::make(QuicErrorKind::cancelled, "connection cancelled"));
  drive();
}

}  // namespace qel::platform::quic
