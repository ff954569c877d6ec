#include "relay/relay_connection.hpp"

#include <array>

#include "common/quic_awaitables.hpp"
#include "common/relay_auth.hpp"

#include "relay/relay_auth_request.hpp"
#include "relay/relay_hub.hpp"
#include "relay/relay_quic_io.hpp"

namespace qel::relay {
namespace {

using platform::quic::QuicConnectionState;
using platform::quic::QuicStream;

// Streams a client may open before its acceptance is known (a v3 publisher
// that opens its persistent stream right after the reply); more are refused.
constexpr std::size_t kMaxEarlyStreams = 16;
// One-shot reverse streams read at once per subscriber.
constexpr std::size_t kMaxReverseReads = 16;
// A refused client gets this long to read its reply before the relay hangs up.
constexpr auto kRefusalGrace = std::chrono::seconds(1);
constexpr std::size_t kReceiveChunk = 256 * 1024;
constexpr auto kFaultCloseDelay = std::chrono::milliseconds(100);

// Records here are at most 16 MiB + 25 bytes, so the prefix always fits.
std::vector<std::uint8_t> lengthPrefixed(std::span<const std::uint8_t> record) {
  return native::build_v3_frame_record(record).value();
}

std::array<std::uint8_t, 4> lengthPrefix(std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

}  // namespace

bool isSubscriberRecord(std::span<const std::uint8_t> record) {
  if (record.empty() || record.size() > kMaxSubscriberRecord) return false;
  const std::uint8_t type = record[0];
  return (type >= 0x01 && type <= 0x04) || type == 0x08;
}

bool isValidReverseRecord(std::span<const std::uint8_t> record) {
  return record.size() >= 2 && record.size() <= kMaxReverseRecord && record[0] >= 0x05 && record[0] <= 0x07;
}

RelayConnection::RelayConnection(std::shared_ptr<RelayHub> hub,
                                 std::shared_ptr<platform::quic::QuicConnection> connection)
    : hub_(std::move(hub)), connection_(std::move(connection)) {}

void RelayConnection::start() {
  const std::weak_ptr<RelayConnection> weak = weak_from_this();
  connection_->setStateHandler([weak](QuicConnectionState state, const std::optional<platform::quic::QuicError>&) {
    if (const auto self = weak.lock()) self->onState(state);
  });
  connection_->setNewStreamHandler([weak](std::shared_ptr<QuicStream> stream) {
    if (const auto self = weak.lock()) self->onStream(std::move(stream));
  });
}

void RelayConnection::onState(QuicConnectionState state) {
  if (state == QuicConnectionState::ready && phase_ == Phase::handshake) {
    phase_ = Phase::authenticating;
    role_ = connection_->negotiatedAlpn() == kSubscriberAlpn ? RelayRole::subscriber : RelayRole::publisher;
    // A silent relay keeps every client waiting, so the client's own
    // timeout is what gets tested.
    if (hub_->options().fault != RelayFault::silent) {
      timer_ = hub_->loop().after(hub_->options().authTimeout, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || self->phase_ != Phase::authenticating) return;
        self->hub_->countConnection([](RelayCounters& c) { ++c.authRefused; });
        self->hub_->log()->info("{} gave no complete auth request in time", roleName(self->role_));
        self->close("auth timeout");
      });
    }
  } else if (state == QuicConnectionState::failed || state == QuicConnectionState::cancelled) {
    end();
  }
}

void RelayConnection::onStream(std::shared_ptr<QuicStream> stream) {
  if (phase_ == Phase::ended) return;
  if (!authStream_) {
    if (!stream->isBidirectional()) {
      stream->stopSending(0);
      return;
    }
    authStream_ = stream;
    hub_->spawn(authenticate(std::move(stream)));
    return;
  }
  if (replied_) {
    dispatch(std::move(stream));
  } else if (early_.size() < kMaxEarlyStreams) {
    early_.push_back(std::move(stream));
  } else {
    stream->stopSending(0);
  }
}

void RelayConnection::dispatch(std::shared_ptr<QuicStream> stream) {
  // The relay never answers on a client's bidirectional stream: its own
  // side ends at once, so the stream can close once read and the client's
  // stream credit comes back (a version-2 publisher opens one per record).
  if (stream->isBidirectional()) stream->send({}, true, [](std::expected<void, platform::quic::QuicError>) {});
  if (role_ == RelayRole::publisher && version_ >= 2) {
    hub_->spawn(readPublisherStream(std::move(stream), native::RelayRecordReader::Form::detect, {}));
    return;
  }
  if (role_ == RelayRole::subscriber && version_ >= 2 && !stream->isBidirectional() &&
      reverseReads_ < kMaxReverseReads) {
    hub_->spawn(readReverseStream(std::move(stream), native::RelayRecordReader::Form::oneShot, {}));
    return;
  }
  if (role_ == RelayRole::subscriber) hub_->count(room_, [](RelayRoomCounters& c) { ++c.reverseDropped; });
  stream->stopSending(0);
}

void RelayConnection::close(std::string_view reason) {
  if (phase_ == Phase::ended) return;
  const auto keep = shared_from_this();
  connection_->close(0, reason);
  end();
}

void RelayConnection::end() {
  if (phase_ == Phase::ended) return;
  phase_ = Phase::ended;
  timer_.cancel();
  early_.clear();
  hub_->detach(*this);
  hub_->release(*this);
}

// --- authentication ---------------------------------------------------------

asio::awaitable<void> RelayConnection::authenticate(std::shared_ptr<QuicStream> stream) {
  const auto self = shared_from_this();
  role_ = connection_->negotiatedAlpn() == kSubscriberAlpn ? RelayRole::subscriber : RelayRole::publisher;
  RelayAuthRequestReader reader;
  while (reader.status() == RelayAuthRequestReader::Status::needMore) {
    auto received = co_await native::receive(stream, 1, 65536);
    if (!received || phase_ == Phase::ended) co_return;
    const std::size_t used = reader.feed(received->bytes);
    if (reader.status() == RelayAuthRequestReader::Status::complete) {
      afterRequest_.assign(received->bytes.begin() + static_cast<std::ptrdiff_t>(used), received->bytes.end());
    }
    if (received->fin) reader.finish();
  }
  const auto refuse = [&](std::string_view why) {
    hub_->countConnection([](RelayCounters& c) { ++c.authRefused; });
    hub_->log()->info("{} refused: {}", roleName(role_), why);
    timer_.cancel();
    timer_ = hub_->loop().after(kRefusalGrace, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->close("auth rejected");
    });
  };
  if (reader.status() == RelayAuthRequestReader::Status::failed) {
    refuse(description(reader.error()));
    co_await reply(0x00);
    co_return;
  }
  const RelayAuthRequest& request = reader.request();
  if (hub_->options().fault == RelayFault::silent) {
    timer_.cancel();
    hub_->countConnection([](RelayCounters& c) { ++c.authUnanswered; });
    hub_->log()->info("room {}: {} left unanswered (silent fault)", printableRoom(request.room), roleName(role_));
    co_return;
  }
  version_ = request.version;
  room_ = request.room;
  if (const auto newest = hub_->options().refuseAboveVersion; newest && request.version > *newest) {
    refuse("version " + std::to_string(request.version) + " above " + std::to_string(*newest) +
           " (refuse-above-version fault)");
    co_await reply(0x00);
    co_return;
  }
  const bool known = hub_->options().tokens.accepts(role_, request.room, request.token);
  if (!known || hub_->options().fault == RelayFault::refuseAuth) {
    refuse(known ? "refuse-auth fault" : "no matching token for room " + printableRoom(request.room));
    co_await reply(0x00);
    co_return;
  }
  timer_.cancel();
  hub_->countConnection([](RelayCounters& c) { ++c.authAccepted; });
  // Trusted from here: the full windows and stream limits go out with (or
  // ahead of) the reply, so the client finds them when it reads 0x01.
  connection_->admit();
  // Joined before the reply goes out, so that a client that has read 0x01
  // is already in its room.
  phase_ = Phase::ready;
  std::optional<native::RelayQueueReceiver> queue;
  if (role_ == RelayRole::publisher) {
    hub_->attachPublisher(self);
  } else {
    queue = hub_->attachSubscriber(self);
  }
  co_await reply(0x01);
  if (phase_ == Phase::ended) co_return;
  replied_ = true;
  startCarriers(std::move(queue));
}

asio::awaitable<void> RelayConnection::reply(std::uint8_t answer) {
  // Version 1 carries records on the auth stream after the reply, and a
  // subscriber of a later version writes its reverse records there (it
  // takes the stream's end for the relay closing its subscription); a
  // publisher's auth stream of a later version ends with the reply.
  const bool keepsStream = version_ == 1 || role_ == RelayRole::subscriber;
  const bool fin = answer != 0x01 || !keepsStream;
  const std::uint8_t bytes[] = {answer};
  co_await native::sendAll(authStream_, bytes, fin);
}

void RelayConnection::startCarriers(std::optional<native::RelayQueueReceiver> queue) {
  auto early = std::exchange(early_, {});
  if (role_ == RelayRole::publisher) {
    if (version_ == 1) {
      hub_->spawn(readPublisherStream(authStream_, native::RelayRecordReader::Form::lengthPrefixed,
                                      std::exchange(afterRequest_, {})));
    }
  } else {
    hub_->spawn(writeToSubscriber(std::move(*queue)));
    hub_->spawn(readReverseStream(authStream_, native::RelayRecordReader::Form::lengthPrefixed,
                                  std::exchange(afterRequest_, {})));
    if (version_ >= 2) hub_->spawn(readReverseDatagrams());
  }
  for (auto& stream : early) dispatch(std::move(stream));
}

// --- publisher ---------------------------------------------------------------

asio::awaitable<RelayConnection::ReadEnd> RelayConnection::readRecords(std::shared_ptr<QuicStream> stream,
                                                                       native::RelayRecordReader& reader,
                                                                       std::vector<std::uint8_t> already,
                                                                       bool reverse) {
  const auto take = [&](RelayRecord record) {
    if (reverse) {
      takeReverseRecord(std::move(record));
    } else {
      takePublisherRecord(std::move(record));
    }
  };
  const std::size_t chunk = reverse ? kMaxReverseRecord : kReceiveChunk;
  // What this stream holds of unfinished records counts against the
  // publisher connection's budget until the stream's reading ends.
  struct PendingShare {
    std::size_t& total;
    std::size_t mine = 0;
    void update(std::size_t now) {
      total = total - mine + now;
      mine = now;
    }
    ~PendingShare() { total -= mine; }
  };
  PendingShare share{publisherPending_};
  auto fed = reader.feed(already);
  while (true) {
    while (auto record = reader.next()) take(std::move(*record));
    if (!fed) {
      hub_->log()->warn("room {}: {} stream dropped: {}", printableRoom(room_), roleName(role_), fed.error().text);
      co_return ReadEnd::invalid;
    }
    if (!reverse) {
      share.update(reader.pendingBytes());
      if (publisherPending_ > hub_->options().publisherBufferLimit) {
        hub_->log()->warn("room {}: publisher holds more than {} bytes of unfinished records", printableRoom(room_),
                          hub_->options().publisherBufferLimit);
        close("relay buffer limit");
        co_return ReadEnd::interrupted;
      }
    }
    auto received = co_await native::receive(stream, 1, chunk);
    if (!received) co_return ReadEnd::interrupted;
    if (phase_ != Phase::ready) {
      // A publisher that closes right after its last records sends them
      // with its close: what it sent before leaving still goes to the room.
      if (!reverse && leftByClosing()) co_await forwardLastRecords(stream, reader, std::move(received->bytes));
      co_return ReadEnd::interrupted;
    }
    fed = reader.feed(received->bytes);
    if (fed && received->fin) {
      while (auto record = reader.next()) take(std::move(*record));
      auto last = reader.finish();
      if (!last) {
        hub_->log()->warn("room {}: {} stream dropped: {}", printableRoom(room_), roleName(role_), last.error().text);
        co_return ReadEnd::invalid;
      }
      if (*last) {
        take(std::move(**last));
      } else if (reverse && reader.form() == native::RelayRecordReader::Form::oneShot) {
        // An empty one-shot stream is no record at all: a malformed one.
        hub_->count(room_, [](RelayRoomCounters& c) { ++c.reverseDropped; });
      }
      co_return ReadEnd::finished;
    }
  }
}

asio::awaitable<void> RelayConnection::readPublisherStream(std::shared_ptr<QuicStream> stream,
                                                           native::RelayRecordReader::Form form,
                                                           std::vector<std::uint8_t> already) {
  const auto self = shared_from_this();
  native::RelayRecordReader reader(form, kMaxRelayRecord);
  const ReadEnd end = co_await readRecords(stream, reader, std::move(already), false);
  // A stream that carries every record cannot be resynchronised.
  if (end == ReadEnd::invalid && reader.form() != native::RelayRecordReader::Form::oneShot) {
    close("invalid relay stream");
  }
}

bool RelayConnection::leftByClosing() const {
  const auto& error = connection_->error();
  return role_ == RelayRole::publisher && replied_ && error && error->kind == platform::quic::QuicErrorKind::closedByPeer;
}

asio::awaitable<void> RelayConnection::forwardLastRecords(std::shared_ptr<QuicStream> stream,
                                                          native::RelayRecordReader& reader,
                                                          std::vector<std::uint8_t> bytes) {
  const auto forward = [this](RelayRecord record) {
    if (!isSubscriberRecord(record)) return;
    hub_->publish(room_, std::make_shared<const std::vector<std::uint8_t>>(std::move(record)));
  };
  while (reader.feed(bytes)) {
    while (auto record = reader.next()) forward(std::move(*record));
    // The rest of what came before the close, then the close's error.
    auto more = co_await native::receive(stream, 1, kReceiveChunk);
    if (!more) co_return;
    if (more->fin) {
      if (!reader.feed(more->bytes)) co_return;
      while (auto record = reader.next()) forward(std::move(*record));
      if (auto last = reader.finish(); last && *last) forward(std::move(**last));
      co_return;
    }
    bytes = std::move(more->bytes);
  }
}

void RelayConnection::takePublisherRecord(RelayRecord record) {
  if (phase_ != Phase::ready) return;
  if (!isSubscriberRecord(record)) {
    hub_->count(room_, [](RelayRoomCounters& c) { ++c.recordsDiscarded; });
    return;
  }
  hub_->publish(room_, std::make_shared<const std::vector<std::uint8_t>>(std::move(record)));
}

bool RelayConnection::sendReverse(std::span<const std::uint8_t> record) {
  if (!replied_ || phase_ != Phase::ready || role_ != RelayRole::publisher) return false;
  // Nothing paces stream writes to the publisher but the publisher reading
  // them: one that stops reading (or grants stream credit and reads slowly)
  // would have the relay hold every subscriber's records. What its streams
  // hold unsent is bounded, and released as each send completes or fails.
  const auto release = [this](std::size_t size) {
    return [weak = weak_from_this(), size](std::expected<void, platform::quic::QuicError>) {
      if (const auto self = weak.lock()) self->reverseUnsent_ -= size;
    };
  };
  switch (version_) {
    case 1: {
      const auto framed = lengthPrefixed(record);
      if (reverseUnsent_ + framed.size() > kMaxUnsentReverseBytes) return false;
      reverseUnsent_ += framed.size();
      authStream_->send(framed, false, release(framed.size()));
      return true;
    }
    case 2: return connection_->sendDatagram(record).has_value();
    default: {
      if (connection_->sendDatagram(record)) return true;
      if (reverseUnsent_ + record.size() > kMaxUnsentReverseBytes) return false;
      auto stream = connection_->openStream(false);
      if (!stream) return false;
      reverseUnsent_ += record.size();
      (*stream)->send(record, true, release(record.size()));
      return true;
    }
  }
}

// --- subscriber --------------------------------------------------------------

asio::awaitable<void> RelayConnection::writeToSubscriber(native::RelayQueueReceiver queue) {
  const auto self = shared_from_this();
  if (version_ >= 2) {
    auto opened = connection_->openStream(false);
    if (!opened) {
      close("no stream for records");
      co_return;
    }
    persistent_ = *opened;
    const std::uint8_t sentinel[] = {kPersistentSentinel};
    if (!co_await native::sendAll(persistent_, sentinel, false)) co_return;
  }
  while (true) {
    std::optional<native::Frame> next = co_await queue.recv();
    if (!next || phase_ != Phase::ready) co_return;
    const std::vector<std::uint8_t>& record = **next;
    const auto fault = hub_->options().fault;
    if (fault == RelayFault::closeMidRecord || fault == RelayFault::badLength) {
      co_await playStreamFault(record);
      co_return;
    }
    if (!co_await writeRecord(record)) co_return;
    hub_->count(room_, [](RelayRoomCounters& c) { ++c.recordsOut; });
  }
}

asio::awaitable<bool> RelayConnection::writeRecord(const std::vector<std::uint8_t>& record) {
  if (version_ == 1) co_return co_await writePrefixed(authStream_, record);
  const std::uint8_t type = record[0];
  // Audio is late rather than lost when it waits behind video: it goes as a
  // datagram whenever one can hold it.
  if ((type == 0x02 || type == 0x08) && connection_->sendDatagram(record)) co_return true;
  if (type == 0x04) {
    if (auto stream = connection_->openStream(false)) {
      co_return (co_await native::sendAll(*stream, record, true)).has_value();
    }
  }
  co_return co_await writePrefixed(persistent_, record);
}

// The prefix and the record go as two sends: the stream copies both at once
// and keeps them in order, so the record (shared by every subscriber) is
// not copied again into a framed buffer per subscriber.
asio::awaitable<bool> RelayConnection::writePrefixed(const std::shared_ptr<QuicStream>& stream,
                                                     const std::vector<std::uint8_t>& record) {
  const auto prefix = lengthPrefix(record.size());
  stream->send(prefix, false, [](std::expected<void, platform::quic::QuicError>) {});
  co_return (co_await native::sendAll(stream, record, false)).has_value();
}

asio::awaitable<void> RelayConnection::playStreamFault(const std::vector<std::uint8_t>& record) {
  const auto stream = version_ == 1 ? authStream_ : persistent_;
  if (hub_->options().fault == RelayFault::closeMidRecord) {
    auto half = lengthPrefixed(record);
    half.resize(4 + record.size() / 2);
    hub_->log()->warn("room {}: closing a subscriber mid-record (close-mid-record fault)", printableRoom(room_));
    if (!co_await native::sendAll(stream, half, false)) co_return;
    // The close waits a moment: sent at once, it can overtake the half
    // record, and the client would see a plain close instead.
    timer_ = hub_->loop().after(kFaultCloseDelay, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->close("close-mid-record fault");
    });
    co_return;
  }
  const std::uint32_t length = hub_->options().badLength;
  const std::uint8_t bad[] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  hub_->log()->warn("room {}: announcing length {} to a subscriber (bad-length fault)", printableRoom(room_), length);
  co_await native::sendAll(stream, bad, false);
}

asio::awaitable<void> RelayConnection::readReverseStream(std::shared_ptr<QuicStream> stream,
                                                         native::RelayRecordReader::Form form,
                                                         std::vector<std::uint8_t> already) {
  const auto self = shared_from_this();
  const bool oneShot = form == native::RelayRecordReader::Form::oneShot;
  native::RelayRecordReader reader(form, kMaxReverseRecord);
  if (oneShot) ++reverseReads_;
  const ReadEnd end = co_await readRecords(stream, reader, std::move(already), true);
  if (oneShot) --reverseReads_;
  if (end != ReadEnd::invalid) co_return;
  hub_->count(room_, [](RelayRoomCounters& c) { ++c.reverseDropped; });
  if (oneShot) {
    stream->stopSending(0);
  } else {
    close("invalid reverse stream");
  }
}

asio::awaitable<void> RelayConnection::readReverseDatagrams() {
  const auto self = shared_from_this();
  while (phase_ == Phase::ready) {
    auto datagram = co_await receiveDatagram(connection_);
    if (!datagram || phase_ != Phase::ready) co_return;
    takeReverseRecord(std::move(*datagram));
  }
}

void RelayConnection::takeReverseRecord(RelayRecord record) {
  if (phase_ != Phase::ready) return;
  if (!isValidReverseRecord(record)) {
    hub_->count(room_, [](RelayRoomCounters& c) { ++c.reverseDropped; });
    return;
  }
  hub_->reverse(room_, std::move(record));
}

}  // namespace qel::relay
