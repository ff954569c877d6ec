#include "platform/quic/quic_endpoint.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/v6_only.hpp>

#include "platform/network/outbound_guard.hpp"
#include "platform/network/udp_port_sharing.hpp"
#include "platform/quic/quic_connection_engine.hpp"
#include "platform/quic/quic_udp_batch.hpp"

namespace qel::platform::quic {
namespace {

// Each slot holds the largest UDP payload, or one coalesced run of
// datagrams (UDP_GRO); one recvmmsg fills up to kReceiveSlots of them.
constexpr std::size_t kReceiveSlotSize = 65536;
constexpr std::size_t kReceiveSlots = 16;
// Datagrams handed to connections before they write (and acknowledge them).
constexpr std::size_t kReceiveBatch = 64;
// Datagrams read in one turn at most: new clients' first datagrams are only
// set aside there, so reading goes on past them, but not for ever.
constexpr std::size_t kMaxReadsPerTurn = 16 * kReceiveBatch;
constexpr int kSocketBufferBytes = 4 << 20;
constexpr std::size_t kShortHeaderIdLength = 16;  // the length of every ID we issue
constexpr std::uint8_t kLongHeaderBit = 0x80;

QuicError socketFailure(const std::string& what, const asio::error_code& code) {
  QuicError error = QuicError::make(QuicErrorKind::socketError, what + ": " + code.message());
  if (code.category() == asio::system_category()) error.posixErrno = code.value();
  return error;
}

asio::ip::udp::endpoint toAsio(const QuicAddress& address) {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), address.data(), address.length);
  endpoint.resize(address.length);
  return endpoint;
}

QuicAddress fromAsio(const asio::ip::udp::endpoint& endpoint) {
  return QuicAddress::fromSockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

bool isIpv6Wildcard(const QuicAddress& address) {
  if (address.family() != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.data());
  return IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr);
}

bool isWildcard(const QuicAddress& address) {
  if (address.family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(address.data())->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return isIpv6Wildcard(address);
}

// Asks the system to tell, with each datagram, the address it was sent to
// (an IPv6 socket serving IPv4 peers reports theirs through the IPv4 form).
bool reportDestinations(int socket, int family) {
  const int on = 1;
  if (family == AF_INET6 && ::setsockopt(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) return false;
  return ::setsockopt(socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 || family == AF_INET6;
}

// The destination a received datagram's control data names, if any.
std::optional<QuicAddress> destinationOf(msghdr& message) {
  for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
    QuicAddress address;
    if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(entry), sizeof info);
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
      v4->sin_family = AF_INET;
      v4->sin_addr = info.ipi_addr;
      address.length = sizeof(sockaddr_in);
      return address;
    }
    if (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(entry), sizeof info);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = info.ipi6_addr;
      // A link-local source is only meaningful on the interface it came in on.
      if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) v6->sin6_scope_id = static_cast<std::uint32_t>(info.ipi6_ifindex);
      address.length = sizeof(sockaddr_in6);
      return address;
    }
  }
  return std::nullopt;
}

// Asks for coalesced receives (UDP_GRO: a peer's segmented runs arrive as
// one buffer) and tells whether segmented sends are there to use; systems
// without either just cost more system calls.
bool enableSegmentOffload(int socket) {
  const int on = 1;
  ::setsockopt(socket, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  int segment = 0;
  socklen_t length = sizeof segment;
  return ::getsockopt(socket, IPPROTO_UDP, UDP_SEGMENT, &segment, &length) == 0;
}

// The segment size of a coalesced receive; 0 when the buffer is one datagram.
std::size_t segmentSizeOf(msghdr& message) {
  for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
    if (entry->cmsg_level == IPPROTO_UDP && entry->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(entry), sizeof size);
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}

// Control data that sends a datagram from `source`; its length.
using SourceControl = std::array<unsigned char, CMSG_SPACE(sizeof(in6_pktinfo))>;
socklen_t writeSourceControl(const QuicAddress& source, SourceControl& control) {
  control.fill(0);
  auto* entry = reinterpret_cast<cmsghdr*>(control.data());
  if (source.family() == AF_INET) {
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(source.data())->sin_addr;
    entry->cmsg_level = IPPROTO_IP;
    entry->cmsg_type = IP_PKTINFO;
    entry->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(entry), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(source.data());
  in6_pktinfo info{};
  info.ipi6_addr = v6->sin6_addr;
  info.ipi6_ifindex = v6->sin6_scope_id;
  entry->cmsg_level = IPPROTO_IPV6;
  entry->cmsg_type = IPV6_PKTINFO;
  entry->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(entry), &info, sizeof info);
  return CMSG_SPACE(sizeof info);
}

// Control data of one send: its source (`source`, `sourceLength` bytes, when
// answering from the address the peer reached) and its segment size (when
// it carries a run of datagrams; 0: it does not). Its length.
using SendControl = std::array<unsigned char, sizeof(SourceControl) + CMSG_SPACE(sizeof(std::uint16_t))>;
socklen_t writeSendControl(const SourceControl& source, socklen_t sourceLength, std::size_t segmentSize,
                           SendControl& control) {
  std::memcpy(control.data(), source.data(), sourceLength);
  if (segmentSize == 0) return sourceLength;
  const auto segment = static_cast<std::uint16_t>(segmentSize);
  unsigned char* at = control.data() + sourceLength;
  std::memset(at, 0, CMSG_SPACE(sizeof segment));
  auto* entry = reinterpret_cast<cmsghdr*>(at);
  entry->cmsg_level = IPPROTO_UDP;
  entry->cmsg_type = UDP_SEGMENT;
  entry->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(entry), &segment, sizeof segment);
  return sourceLength + static_cast<socklen_t>(CMSG_SPACE(sizeof segment));
}

// An IPv6 socket reaches an IPv4 peer only through the peer's v4-mapped
// address (::ffff:a.b.c.d), which is also how its datagrams come back; an
// IPv4 socket takes the address as it is.
QuicAddress forSocket(const QuicAddress& local, const QuicAddress& remote) {
  if (local.family() != AF_INET6 || remote.family() != AF_INET) return remote;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(remote.data());
  QuicAddress mapped;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&mapped.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xFF;
  v6->sin6_addr.s6_addr[11] = 0xFF;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  mapped.length = sizeof(sockaddr_in6);
  return mapped;
}

}  // namespace

QuicEndpoint::QuicEndpoint(RunLoop& loop, asio::ip::udp::socket socket, QuicAddress local)
    : loop_(loop),
      socket_(std::move(socket)),
      local_(local),
      receiveBuffers_(new std::uint8_t[kReceiveSlotSize * kReceiveSlots]) {}

QuicEndpoint::~QuicEndpoint() {
  closingTimer_.cancel();
  asio::error_code ignored;
  socket_.close(ignored);
}

std::expected<std::shared_ptr<QuicEndpoint>, QuicError> QuicEndpoint::bind(RunLoop& loop, const QuicAddress& local,
                                                                           QuicBindOptions options) {
  asio::ip::udp::socket socket(loop.executor());
  const asio::ip::udp::endpoint endpoint = toAsio(local);
  asio::error_code code;
  socket.open(endpoint.protocol(), code);
  if (!code) socket.non_blocking(true, code);
  if (code) return std::unexpected(socketFailure("UDP socket", code));
  // The IPv6 wildcard serves IPv4 peers too, whatever the system's default
  // (failing that, only IPv6 peers are reachable).
  if (isIpv6Wildcard(local)) socket.set_option(asio::ip::v6_only(false), code);
  code.clear();
  // Bulk transfers outrun the default buffers; failures here only cost speed.
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), code);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), code);
  code.clear();
  if (options.sharePort) {
    if (const std::error_code shared = allowUdpPortSharing(socket.native_handle())) {
      QuicError error = QuicError::make(QuicErrorKind::socketError, "port sharing: " + shared.message());
      error.posixErrno = shared.value();
      return std::unexpected(error);
    }
  }
  // Bound to every address, the socket would answer from whichever the
  // system picks for the peer; a peer that dialled another one of ours (a
  // second address on the interface) would drop those answers. So each
  // peer is answered from the address its datagrams came to.
  const bool replyFromDestination = isWildcard(local) && reportDestinations(socket.native_handle(), local.family());
  const bool segmentOffload = enableSegmentOffload(socket.native_handle());
  socket.bind(endpoint, code);
  if (code) return std::unexpected(socketFailure("bind " + local.toString(), code));
  const QuicAddress bound = fromAsio(socket.local_endpoint(code));
  if (code) return std::unexpected(socketFailure("local address", code));
  std::shared_ptr<QuicEndpoint> self(new QuicEndpoint(loop, std::move(socket), bound));
  self->replyFromDestination_ = replyFromDestination;
  self->segmentOffload_ = segmentOffload;
  self->startReceive();
  return self;
}

std::shared_ptr<QuicEndpoint> QuicEndpoint::simulated(RunLoop& loop, const QuicAddress& local, SimulatedSend send) {
  std::shared_ptr<QuicEndpoint> self(new QuicEndpoint(loop, asio::ip::udp::socket(loop.executor()), local));
  self->simulatedSend_ = std::move(send);
  return self;
}

void QuicEndpoint::deliver(std::span<const std::uint8_t> datagram, const QuicAddress& remote) {
  if (closed_) return;
  std::vector<std::shared_ptr<QuicConnection>> touched;
  onDatagram(datagram, remote, touched);
  for (auto& connection : touched) connection->drive();
  scheduleHandshakes();
}

void QuicEndpoint::startReceive() {
  socket_.async_wait(asio::socket_base::wait_read, [weak = weak_from_this()](const asio::error_code& code) {
    auto self = weak.lock();
    if (!self || self->closed_ || code == asio::error::operation_aborted) return;
    if (!code) self->drainSocket();
    if (self->closed_) return;
    self->scheduleHandshakes();
    self->startReceive();
  });
}

void QuicEndpoint::join(const std::shared_ptr<QuicConnection>& connection) {
  members_.try_emplace(connection.get(), Member{connection, {}, std::nullopt});
}

void QuicEndpoint::route(std::string_view id, const std::shared_ptr<QuicConnection>& connection) {
  auto member = members_.find(connection.get());
  if (member == members_.end() || id.empty()) return;
  // Random 16-byte IDs do not collide; should one ever, the newer owner wins.
  auto [it, added] = routes_.try_emplace(std::string(id), connection);
  if (!added) {
    if (it->second == connection) return;
    if (auto previous = members_.find(it->second.get()); previous != members_.end())
      std::erase(previous->second.ids, id);
    it->second = connection;
  }
  member->second.ids.emplace_back(id);
}

void QuicEndpoint::unroute(std::string_view id, const QuicConnection& connection) {
  auto it = routes_.find(id);
  if (it == routes_.end() || it->second.get() != &connection) return;
  routes_.erase(it);
  if (auto member = members_.find(&connection); member != members_.end()) std::erase(member->second.ids, id);
}

void QuicEndpoint::connectionIdsChanged(QuicConnection& connection, std::span<const QuicConnectionIdChange> changes) {
  if (closed_ || !members_.contains(&connection)) return;
  const std::shared_ptr<QuicConnection> shared = connection.shared_from_this();
  for (const QuicConnectionIdChange& change : changes) {
    if (change.retired) {
      unroute(change.id.key(), connection);
    } else {
      route(change.id.key(), shared);
    }
  }
}

// Reads what is waiting (up to a batch handed to connections) before any
// connection writes: one write path run per batch acknowledges many packets
// at once. New clients' handshakes are not started here (scheduleHandshakes).
void QuicEndpoint::drainSocket() {
  using ReceiveControl = std::array<unsigned char, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                                                       CMSG_SPACE(sizeof(int))>;
  std::array<mmsghdr, kReceiveSlots> messages;
  std::array<iovec, kReceiveSlots> vectors;
  std::array<sockaddr_storage, kReceiveSlots> senders;
  alignas(cmsghdr) std::array<ReceiveControl, kReceiveSlots> controls;
  std::vector<std::shared_ptr<QuicConnection>> touched;
  std::size_t handed = 0;
  std::size_t datagrams = 0;
  while (handed < kReceiveBatch && datagrams < kMaxReadsPerTurn && !closed_) {
    const std::size_t slots = std::min(kReceiveSlots, kReceiveBatch - handed);
    for (std::size_t i = 0; i < slots; ++i) {
      vectors[i] = iovec{receiveBuffers_.get() + i * kReceiveSlotSize, kReceiveSlotSize};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = controls[i].data();
      messages[i].msg_hdr.msg_controllen = controls[i].size();
    }
    const int count =
        ::recvmmsg(socket_.native_handle(), messages.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ++datagrams;  // a failed read (an ICMP error surfacing) is no reason to stop reading
      continue;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(count) && !closed_; ++i) {
      msghdr& message = messages[i].msg_hdr;
      const QuicAddress remote =
          QuicAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&senders[i]), message.msg_namelen);
      const std::optional<QuicAddress> destination =
          replyFromDestination_ ? destinationOf(message) : std::optional<QuicAddress>();
      const std::span<const std::uint8_t> received(static_cast<const std::uint8_t*>(vectors[i].iov_base),
                                                   messages[i].msg_len);
      forEachSegment(received, segmentSizeOf(message), [&](std::span<const std::uint8_t> datagram) {
        ++datagrams;
        if (!closed_ && onDatagram(datagram, remote, touched, destination ? &*destination : nullptr)) ++handed;
      });
    }
    if (static_cast<std::size_t>(count) < slots) break;  // nothing more waiting
  }
  for (auto& connection : touched) connection->drive();
}

bool QuicEndpoint::onDatagram(std::span<const std::uint8_t> datagram, const QuicAddress& remote,
                              std::vector<std::shared_ptr<QuicConnection>>& touched, const QuicAddress* destination) {
  ngtcp2_version_cid header{};
  if (ngtcp2_pkt_decode_version_cid(&header, datagram.data(), datagram.size(), kShortHeaderIdLength) != 0) {
    ++unroutableDatagrams_;
    return false;
  }
  const std::string_view id(reinterpret_cast<const char*>(header.dcid), header.dcidlen);
  const QuicPath path{local_, remote};
  if (auto it = routes_.find(id); it != routes_.end()) {
    const std::shared_ptr<QuicConnection>& connection = it->second;
    if (destination) rememberReplySource(*connection, remote, *destination);
    connection->ingest(datagram, path);
    if (std::find(touched.begin(), touched.end(), connection) == touched.end()) touched.push_back(connection);
    return true;
  }
  // A closed connection's peer that missed the close (a retransmitted
  // Initial of its included: it must not start a new connection).
  if (answerClosing(id)) return false;
  // More of a waiting client's first flight, or its retransmission.
  if (auto waiting = waiting_.find(id); waiting != waiting_.end()) {
    std::vector<QuicDatagram>& kept = waiting->second.datagrams;
    if (kept.size() < kMaxWaitingDatagrams && waitingBytes_ + datagram.size() <= kMaxWaitingBytes) {
      kept.emplace_back(datagram.begin(), datagram.end());
      waitingBytes_ += datagram.size();
    }
    return false;
  }
  // A short header is a packet of a connection unknown here: a peer's
  // stateless reset, or a peer still talking to a connection this side lost.
  if ((datagram[0] & kLongHeaderBit) == 0) {
    if (routeByResetToken(datagram, path, touched)) return true;
    ++unroutableDatagrams_;
    sendStatelessReset(datagram, id, remote, destination);
    return false;
  }
  // Only a long-header packet can start a connection (version 0 is a
  // version negotiation, never a client's first packet).
  ngtcp2_pkt_hd initial{};
  if (!serverConfig_ || header.version == 0 || ngtcp2_accept(&initial, datagram.data(), datagram.size()) != 0) {
    ++unroutableDatagrams_;
    return false;
  }
  if (members_.size() + waiting_.size() >= serverConfig_->maxConnections ||
      waitingBytes_ + datagram.size() > kMaxWaitingBytes) {
    ++droppedInitials_;
    return false;
  }
  wait(datagram, path, id, destination);
  return false;
}

// A new client's handshake costs far more than any other datagram (the TLS
// key exchange and signature, a connection's state): a clump of them
// answered where they are read kept the socket unread for as long as the
// whole clump took, and open connections' datagrams queued behind it. So
// the Initial only joins the queue here; scheduleHandshakes() starts them
// kHandshakesPerTurn at a time, and the socket is read between turns.
void QuicEndpoint::wait(std::span<const std::uint8_t> datagram, const QuicPath& path, std::string_view clientId,
                        const QuicAddress* destination) {
  WaitingHandshake waiting{path, destination ? std::optional(*destination) : std::nullopt, {}};
  waiting.datagrams.emplace_back(datagram.begin(), datagram.end());
  waitingBytes_ += datagram.size();
  waiting_.emplace(std::string(clientId), std::move(waiting));
  waitingOrder_.emplace_back(clientId);
}

// One turn for handshakes is posted at a time, behind whatever the loop has
// to do already (timers, completions, the socket's next read).
void QuicEndpoint::scheduleHandshakes() {
  if (closed_ || waitingOrder_.empty() || handshakeTurnPosted_) return;
  handshakeTurnPosted_ = true;
  loop_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->handshakeTurnPosted_ = false;
    self->handshakeTurn();
  });
}

// What arrived meanwhile is read first: it is cheap, and it may be an open
// connection's. Then the next handshakes start.
void QuicEndpoint::handshakeTurn() {
  if (closed_) return;
  if (!simulatedSend_) drainSocket();
  for (std::size_t started = 0; started < kHandshakesPerTurn && !waitingOrder_.empty() && !closed_; ++started) {
    auto node = waiting_.extract(waitingOrder_.front());
    waitingOrder_.pop_front();
    if (node.empty()) continue;
    for (const QuicDatagram& datagram : node.mapped().datagrams) waitingBytes_ -= datagram.size();
    accept(node.key(), node.mapped());
  }
  scheduleHandshakes();
}

// A client's first Initial: a new server connection, reached by the ID the
// client chose until the client takes up one of ours.
void QuicEndpoint::accept(std::string_view clientId, const WaitingHandshake& waiting) {
  const std::vector<QuicDatagram>& datagrams = waiting.datagrams;
  auto engine = QuicConnectionEngine::accept(*serverConfig_, waiting.path, datagrams.front(),
                                             loop_.clocks().monotonicNow(), resetSender_.secret());
  if (!engine) return;
  auto connection = std::make_shared<QuicConnection>(loop_, std::move(*engine), weak_from_this());
  join(connection);
  route(clientId, connection);
  if (waiting.destination) rememberReplySource(*connection, waiting.path.remote, *waiting.destination);
  if (acceptHandler_) acceptHandler_(connection);
  for (std::size_t i = 1; i < datagrams.size(); ++i) connection->ingest(datagrams[i], waiting.path);
  // Its own first ID is routed from here on (the first drive reports it).
  connection->start();
}

std::expected<std::shared_ptr<QuicConnection>, QuicError> QuicEndpoint::connect(const QuicClientConfiguration& config,
                                                                                const QuicAddress& remote) {
  if (closed_) return std::unexpected(QuicError::make(QuicErrorKind::cancelled, "endpoint closed"));
  auto engine = QuicConnectionEngine::connect(config, QuicPath{local_, forSocket(local_, remote)},
                                              loop_.clocks().monotonicNow(), resetSender_.secret());
  if (!engine) return std::unexpected(engine.error());
  auto connection = std::make_shared<QuicConnection>(loop_, std::move(*engine), weak_from_this());
  join(connection);
  connection->start();
  return connection;
}

// One entry per peer address of a connection here: a new entry (a new peer
// or a peer that moved) is the only allocation; the peer's old address
// goes unless another connection still talks to it.
void QuicEndpoint::rememberReplySource(const QuicConnection& connection, const QuicAddress& remote,
                                       const QuicAddress& destination) {
  const auto member = members_.find(&connection);
  if (member == members_.end()) return;
  std::optional<QuicAddress>& peer = member->second.replyPeer;
  if (peer != remote) {
    const std::optional<QuicAddress> previous = std::exchange(peer, remote);
    if (previous) forgetReplySource(*previous);
  }
  replySources_.insert_or_assign(remote, destination);
}

void QuicEndpoint::forgetReplySource(const QuicAddress& remote) {
  for (const auto& [key, member] : members_) {
    if (member.replyPeer == remote) return;
  }
  replySources_.erase(remote);
}

std::size_t QuicEndpoint::AddressHash::operator()(const QuicAddress& address) const {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(address.data()), static_cast<std::size_t>(address.length)));
}

void QuicEndpoint::listen(QuicServerConfiguration config, AcceptHandler handler) {
  resetSender_.setSecret(QuicStatelessResetSecret::fromIdentity(config.identity));
  serverConfig_ = std::move(config);
  acceptHandler_ = std::move(handler);
}

// Under the outbound guard (test programs), the first send to each
// destination asks it; a refused destination gets nothing, as if lost.
bool QuicEndpoint::outboundAllowed(const QuicAddress& remote) {
  std::string key(reinterpret_cast<const char*>(remote.data()), remote.length);
  if (const auto known = outboundVerdicts_.find(key); known != outboundVerdicts_.end()) return known->second;
  const bool allowed = !checkOutboundDestination(socket_.native_handle(), remote.data(), remote.length);
  outboundVerdicts_.emplace(std::move(key), allowed);
  return allowed;
}

void QuicEndpoint::sendDatagrams(std::vector<QuicDatagram>& datagrams, const QuicAddress& peer) {
  const auto source = replySources_.find(forSocket(local_, peer));
  sendFrom(datagrams, peer, source == replySources_.end() ? nullptr : &source->second);
}

void QuicEndpoint::sendFrom(std::vector<QuicDatagram>& datagrams, const QuicAddress& peer, const QuicAddress* source) {
  if (closed_) return;
  if (simulatedSend_) {
    simulatedSend_(datagrams, peer);
    return;
  }
  const QuicAddress remote = forSocket(local_, peer);
  if (outboundGuardInstalled() && !outboundAllowed(remote)) return;
  // One system call per batch, runs of equal-sized datagrams as one
  // segmented send each; a full socket buffer is loss, which QUIC recovers
  // from, so what does not go is dropped.
  alignas(cmsghdr) SourceControl sourceControl{};
  socklen_t sourceLength = source == nullptr ? 0 : writeSourceControl(*source, sourceControl);
  constexpr std::size_t kSends = 64;     // sends per system call
  constexpr std::size_t kVectors = 256;  // datagrams per system call
  std::array<mmsghdr, kSends> messages;
  std::array<std::size_t, kSends> firsts;  // the first datagram of each send
  std::array<iovec, kVectors> vectors;
  alignas(cmsghdr) std::array<SendControl, kSends> controls;
  std::size_t next = 0;
  while (next < datagrams.size()) {
    std::size_t count = 0;
    std::size_t vectorCount = 0;
    std::size_t at = next;
    while (at < datagrams.size() && count < kSends) {
      const std::size_t run = segmentOffload_ ? segmentRunLength(std::span(datagrams).subspan(at)) : 1;
      if (vectorCount + run > kVectors) break;
      for (std::size_t i = 0; i < run; ++i)
        vectors[vectorCount + i] = iovec{datagrams[at + i].data(), datagrams[at + i].size()};
      mmsghdr& message = messages[count];
      message = mmsghdr{};
      message.msg_hdr.msg_name = const_cast<sockaddr*>(remote.data());
      message.msg_hdr.msg_namelen = remote.length;
      message.msg_hdr.msg_iov = &vectors[vectorCount];
      message.msg_hdr.msg_iovlen = run;
      const socklen_t controlLength =
          writeSendControl(sourceControl, sourceLength, run > 1 ? datagrams[at].size() : 0, controls[count]);
      if (controlLength != 0) {
        message.msg_hdr.msg_control = controls[count].data();
        message.msg_hdr.msg_controllen = controlLength;
      }
      firsts[count] = at;
      ++count;
      vectorCount += run;
      at += run;
    }
    std::size_t sent = 0;
    std::optional<std::size_t> resendFrom;
    while (sent < count) {
      const int rc =
          ::sendmmsg(socket_.native_handle(), messages.data() + sent, static_cast<unsigned>(count - sent), 0);
      if (rc > 0) {
        sent += static_cast<std::size_t>(rc);
        continue;
      }
      const int error = rc < 0 ? errno : 0;
      if (messages[sent].msg_hdr.msg_iovlen > 1 &&
          (error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT)) {
        // The system (or the route's device) does not segment: one send
        // per datagram from here on.
        segmentOffload_ = false;
        resendFrom = firsts[sent];
      } else if (error == EINVAL && sourceLength != 0) {
        // Our address is gone (the interface was renumbered): the system
        // picks the source again until the peer's next datagram names one.
        sourceLength = 0;
        replySources_.erase(remote);
        resendFrom = firsts[sent];
      }
      break;
    }
    next = resendFrom.value_or(at);
  }
}

// The close goes to the address the peer had when the connection closed,
// never to a datagram's claimed source: a forged packet cannot aim the close
// at someone else.
bool QuicEndpoint::answerClosing(std::string_view id) {
  const QuicClosingTable::Match match = closing_.match(id, loop_.clocks().monotonicNow());
  if (!match.known) return false;
  if (match.answer != nullptr) {
    std::vector<QuicDatagram> close{match.answer->closePacket};
    sendDatagrams(close, match.answer->remote);
  }
  return true;
}

bool QuicEndpoint::routeByResetToken(std::span<const std::uint8_t> datagram, const QuicPath& path,
                                     std::vector<std::shared_ptr<QuicConnection>>& touched) {
  if (datagram.size() < QuicStatelessResetSender::kMinimumSize || resetTokens_.empty()) return false;
  const std::size_t tokenLength = std::tuple_size_v<QuicResetToken>;
  const std::string_view tail(reinterpret_cast<const char*>(datagram.data() + datagram.size() - tokenLength),
                              tokenLength);
  const auto token = resetTokens_.find(tail);
  if (token == resetTokens_.end()) return false;
  const auto member = members_.find(token->second);
  if (member == members_.end()) return false;
  const std::shared_ptr<QuicConnection>& connection = member->second.connection;
  connection->ingest(datagram, path);
  if (std::find(touched.begin(), touched.end(), connection) == touched.end()) touched.push_back(connection);
  return true;
}

// From the address the packet was sent to, as every answer: a peer behind
// a NAT or firewall takes nothing from another.
void QuicEndpoint::sendStatelessReset(std::span<const std::uint8_t> datagram, std::string_view id,
                                      const QuicAddress& remote, const QuicAddress* destination) {
  resetBatch_.resize(1);
  if (!resetSender_.answer(datagram, {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()},
                           loop_.clocks().monotonicNow(), resetBatch_.front())) {
    return;
  }
  sendFrom(resetBatch_, remote, destination);
}

void QuicEndpoint::resetTokensChanged(QuicConnection& connection, std::span<const QuicResetTokenChange> changes) {
  auto member = members_.find(&connection);
  if (closed_ || member == members_.end()) return;
  std::vector<std::string>& tokens = member->second.resetTokens;
  for (const QuicResetTokenChange& change : changes) {
    const std::string key(reinterpret_cast<const char*>(change.token.data()), change.token.size());
    if (change.retired) {
      if (auto it = resetTokens_.find(key); it != resetTokens_.end() && it->second == &connection) {
        resetTokens_.erase(it);
      }
      std::erase(tokens, key);
    } else if (auto [it, added] = resetTokens_.try_emplace(key, &connection); added || it->second != &connection) {
      it->second = &connection;
      tokens.push_back(key);
    }
  }
}

bool QuicEndpoint::keepClosingRecord(const QuicConnection& connection, const QuicClosingRecord& record) {
  auto member = members_.find(&connection);
  if (closed_ || member == members_.end()) return false;
  closing_.add(member->second.ids, record, loop_.clocks().monotonicNow());
  armClosingTimer();
  return true;
}

// One timer for the whole table, at the end of its first closing period.
void QuicEndpoint::armClosingTimer() {
  const std::optional<QuicTime> at = closing_.nextExpiry();
  if (at == closingTimerAt_) return;
  closingTimer_.cancel();
  closingTimerAt_ = at;
  if (!at) return;
  closingTimer_ = loop_.after(*at - loop_.clocks().monotonicNow(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->closingTimerAt_.reset();
    self->closing_.expire(self->loop_.clocks().monotonicNow());
    self->armClosingTimer();
  });
}

void QuicEndpoint::connectionEnded(const QuicConnection& connection) {
  auto member = members_.find(&connection);
  if (member == members_.end()) return;
  // Keeps the connection alive until its routes are gone.
  const Member gone = std::move(member->second);
  members_.erase(member);
  for (const std::string& id : gone.ids) {
    if (auto it = routes_.find(id); it != routes_.end() && it->second.get() == &connection) routes_.erase(it);
  }
  if (gone.replyPeer) forgetReplySource(*gone.replyPeer);
  for (const std::string& token : gone.resetTokens) {
    if (auto it = resetTokens_.find(token); it != resetTokens_.end() && it->second == &connection) {
      resetTokens_.erase(it);
    }
  }
}

void QuicEndpoint::close() {
  if (closed_) return;
  std::vector<std::shared_ptr<QuicConnection>> all;
  for (auto& [key, member] : members_) all.push_back(member.connection);
  for (auto& connection : all) connection->cancel();
  closed_ = true;
  routes_.clear();
  members_.clear();
  waiting_.clear();
  waitingOrder_.clear();
  waitingBytes_ = 0;
  resetTokens_.clear();
  replySources_.clear();
  closing_.clear();
  closingTimer_.cancel();
  closingTimerAt_.reset();
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace qel::platform::quic
