/*
 * Runs a room conversation over one QUIC connection: it parses the URL, dials, and opens a single
 * two-way stream once the handshake is done. Outgoing records wait in a queue until that stream
 * exists, then go out framed on it or bare in a datagram. Incoming stream bytes pass through the
 * assembler and the decoder to the record handler, and the next read starts only after that, which
 * is where a pause takes hold. Datagrams are read by a separate loop that the pause does not
 * touch. Failures of the connection or the stream meet in one place, which shuts everything before
 * it reports the reason.
 */
#include "platform/room/network/room_channel.hpp"

#include <algorithm>

#include <charconv>

#include "platform/quic/quic_configuration.hpp"

namespace qel::platform::room {

namespace {

// Caps a single receive, not a record: a longer record is put together from several receives.
constexpr std::size_t kReadChunkBytes = 64u << 10;

quic::QuicTransportSettings clientTransport() {
  quic::QuicTransportSettings settings;
  // A keep-alive every 2 seconds fits several times into the 8-second idle timeout below, so a
  // quiet connection to a live server stays up.
  settings.keepAliveInterval = std::chrono::seconds(2);
  // A server that went away is noticed by the idle timeout at the latest.
  settings.idleTimeout = std::chrono::seconds(8);
  settings.handshakeTimeout = std::chrono::seconds(5);
  // No stream credit for the server: the one stream in use is opened from this side.
  settings.maxStreamsBidi = 0;
  settings.maxStreamsUni = 0;
  return settings;
}

}  // namespace

std::expected<RoomAddress, std::string> parseRoomUrl(std::string_view url) {
  constexpr std::string_view kPrefix = "qel-room://";
  if (!url.starts_with(kPrefix)) return std::unexpected("not a qel-room:// URL");
  std::string_view rest = url.substr(kPrefix.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  RoomAddress address;
  if (slash != std::string_view::npos) address.room = std::string(rest.substr(slash + 1));
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // The size test comes before the index: in "[::1]" the bracket is at 4 and the size is 5, so
    // there is no character 5 to look at.
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') {
      return std::unexpected("a room URL needs [v6 address]:port");
    }
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("a room URL needs a port");
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("a room URL needs a host");
  unsigned value = 0;
  // from_chars stops at the first character that is no digit, so the end test is what refuses
  // "4446x". The value is parsed wider than 16 bits so that 65536 is seen as too large instead of
  // wrapping to 0.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::unexpected("a room URL's port must be 1 to 65535");
  }
  address.host = std::string(host);
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

RoomChannel::RoomChannel(RunLoop& loop, Handlers handlers) : loop_(loop), handlers_(std::move(handlers)) {}

RoomChannel::~RoomChannel() { close(); }

// Returns while the handshake is still running; its outcome arrives later through onState(). Host
// names other than localhost are not looked up.
std::expected<std::shared_ptr<RoomChannel>, std::string> RoomChannel::open(RunLoop& loop, const RoomAddress& address,
                                                                           Handlers handlers,
                                                                           std::uint64_t receiveWindowBytes,
                                                                           std::uint64_t maximumReceiveWindowBytes) {
  const std::string ip = address.host == "localhost" ? "127.0.0.1" : address.host;
  const auto remote = quic::QuicAddress::parse(ip, address.port);
  if (!remote) return std::unexpected("not an IP address: " + address.host);
  // The socket must be of the same family as the server's address; port 0 lets the system choose
  // one.
  const auto local = quic::QuicAddress::parse(remote->family() == AF_INET6 ? "::" : "0.0.0.0", 0);
  auto endpoint = quic::QuicEndpoint::bind(loop, *local);
  if (!endpoint) return std::unexpected("cannot open a socket: " + endpoint.error().description());

  quic::QuicClientConfiguration config;
  config.alpn = wire::kAlpn;
  config.serverName = address.host;
  config.trust = quic::QuicTrust::systemStore();
  config.transport = clientTransport();
  if (receiveWindowBytes > 0) {
    config.transport.initialMaxStreamData = receiveWindowBytes;
    // The maximum is never below the first window: 256 KiB with a maximum of 0 gives 256 KiB.
    config.transport.maxStreamWindow = std::max(receiveWindowBytes, maximumReceiveWindowBytes);
  }
  auto connection = (*endpoint)->connect(config, *remote);
  if (!connection) return std::unexpected("cannot connect: " + connection.error().description());

  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<RoomChannel> channel(new RoomChannel(loop, std::move(handlers)));
  channel->endpoint_ = std::move(*endpoint);
  channel->connection_ = std::move(*connection);
  // The channel owns the connection and the connection holds this handler; a shared pointer in it
  // would keep both alive for good.
  const std::weak_ptr<RoomChannel> weak = channel;
  channel->connection_->setStateHandler([weak](quic::QuicConnectionState state, const auto& error) {
    if (const auto self = weak.lock()) self->onState(state, error);
  });
  return channel;
}

void RoomChannel::onState(quic::QuicConnectionState state, const std::optional<quic::QuicError>& error) {
  switch (state) {
    case quic::QuicConnectionState::preparing: return;
    case quic::QuicConnectionState::ready: {
      // The server's stream credit arrives with the handshake.
      auto stream = connection_->openStream(true);
      if (!stream) {
        fail("cannot open a stream: " + stream.error().description());
        return;
      }
      stream_ = std::move(*stream);
      // Queued records go out before the ready handler runs, so what that handler sends comes
      // after them.
      for (auto& record : waiting_) stream_->send(record, false, [](auto) {});
      waiting_.clear();
      readMore();
      readDatagrams();
      if (handlers_.ready) handlers_.ready();
      return;
    }
    case quic::QuicConnectionState::failed:
    case quic::QuicConnectionState::cancelled:
      fail(error ? error->description() : std::string("the connection ended"));
      return;
  }
}

void RoomChannel::send(const wire::ClientRecord& record) { sendEncoded(wire::encode(record), false); }

// Takes the record without its prefix. Before the stream exists even a lossy record is queued for
// it; a datagram carries the bare record, since its own end marks the record's end. After the end,
// records are dropped silently.
void RoomChannel::sendEncoded(std::span<const std::uint8_t> record, bool lossy) {
  if (ended_) return;
  if (!stream_) {
    waiting_.push_back(wire::framed(record));
    return;
  }
  if (lossy && record.size() <= wire::kMaxDatagramRecordBytes) {
    if (connection_->queuedDatagrams() >= wire::kMaxQueuedLossyRecords) return;  // lost, as lossy data may be
    // A datagram that is not accepted falls through to the stream.
    if (connection_->sendDatagram(record)) return;
  }
  stream_->send(wire::framed(record), false, [](auto) {});
}

void RoomChannel::setMaximumPayloadBytes(std::size_t bytes) {
  maximumPayloadBytes_ = bytes;
  // Uses the same sum as the assembler's initial limit and must move together with
  // maximumPayloadBytes_, or the assembler could refuse a record the decoder would take.
  records_.setLimit(wire::maximumRecordBytes(bytes) + wire::kMaxServiceRecordBytes);
}

// Can be called repeatedly; the destructor calls it too. The flag is set and the handlers are
// dropped first, so nothing that follows reports back.
void RoomChannel::close() {
  if (ended_) return;
  ended_ = true;
  handlers_ = {};
  if (connection_) {
    connection_->setStateHandler({});
    connection_->close(0, "client left");
  }
  // The posted task shares ownership of the endpoint and the connection, so both last until it
  // runs even when the channel is being destroyed.
  if (endpoint_) {
    // The close goes out before the socket does.
    loop_.post([endpoint = endpoint_, connection = connection_] { endpoint->close(); });
  }
}

void RoomChannel::fail(std::string reason) {
  if (ended_) return;
  // Moved out before close() empties the handlers. It then runs last, with the channel already
  // shut, and a second failure finds ended_ set.
  auto closed = std::move(handlers_.closed);
  close();
  if (closed) closed(std::move(reason));
}

// Turns recursion into a loop: if a receive completes inside its own call, onReceived() comes back
// here, only sets readAgain_, and the loop below issues the next receive without deepening the
// stack.
void RoomChannel::readMore() {
  if (reading_) {
    readAgain_ = true;
    return;
  }
  reading_ = true;
  do {
    readAgain_ = false;
    if (ended_) break;
    stream_->receive(1, kReadChunkBytes, [weak = weak_from_this()](auto received) {
      if (const auto self = weak.lock()) self->onReceived(std::move(received));
    });
  } while (readAgain_);
  reading_ = false;
}

void RoomChannel::onReceived(std::expected<quic::QuicReceived, quic::QuicError> received) {
  if (ended_) return;
  if (!received) {
    fail(received.error().description());
    return;
  }
  records_.append(received->bytes);
  // One receive may hold several records or just part of one. ended_ is tested each time because
  // the handler may close the channel.
  while (!ended_) {
    auto record = records_.next();
    if (!record) {
      fail(record.error().reason);
      return;
    }
    if (!*record) break;
    auto decoded = wire::decodeServiceRecord(**record, maximumPayloadBytes_);
    if (!decoded) {
      fail("the room service sent " + decoded.error().reason);
      return;
    }
    if (handlers_.record) handlers_.record(std::move(*decoded));
  }
  if (ended_) return;
  // Looked at after the records, so those that came with the end of the stream are still
  // delivered.
  if (received->fin) {
    fail("the room service finished the stream");
    return;
  }
  // No receive is outstanding from here on; stalled_ remembers that, so that resuming starts
  // exactly one.
  if (paused_) {
    stalled_ = true;
    return;
  }
  readMore();
}

// A pause does not cancel a receive already under way; its records are still delivered. If the
// pause is lifted before that receive completes, stalled_ is false and nothing needs restarting.
void RoomChannel::pauseReading(bool paused) {
  paused_ = paused;
  if (paused || !stalled_ || ended_ || !stream_) return;
  stalled_ = false;
  readMore();
}

// Takes one datagram and posts the next wait to the loop, so a burst neither nests calls nor keeps
// other work from its turn. An unreadable datagram is skipped, where an unreadable stream record
// closes the channel; a receive error just ends this loop.
void RoomChannel::readDatagrams() {
  connection_->receiveDatagram([weak = weak_from_this()](std::expected<quic::QuicDatagram, quic::QuicError> datagram) {
    const auto self = weak.lock();
    if (!self || self->ended_ || !datagram) return;
    auto decoded = wire::decodeServiceRecord(*datagram, self->maximumPayloadBytes_);
    // Only data and call audio ride datagrams; anything else there is
    // dropped, as a lost datagram would be.
    const auto* event = decoded ? std::get_if<RoomEvent>(&*decoded) : nullptr;
    const bool media = decoded && std::holds_alternative<wire::TrackMedia>(*decoded);
    if ((media || (event && std::holds_alternative<event::DataReceived>(*event))) && self->handlers_.record) {
      self->handlers_.record(std::move(*decoded));
    }
    if (self->ended_) return;
    self->loop_.post([weak = std::weak_ptr(self)] {
      if (const auto again = weak.lock(); again && !again->ended_) again->readDatagrams();
    });
  });
}

}  // namespace qel::platform::room
