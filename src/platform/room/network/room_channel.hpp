// One QUIC connection to a room server ("qel-room"): its stream of records
// both ways and its datagrams. The client backend and the admin call both
// speak through it.
//
//   auto channel = RoomChannel::open(loop, address, handlers);
//   channel->send(wire::JoinCall{...});
//
// The server's certificate is checked against the system store, which also
// takes the file QEL_QUIC_EXTRA_TRUST_ANCHORS names (a development
// service's certificate).
//
// A record from the server that cannot be read closes the channel with the
// reason, as does a server that goes away: `closed` is called once, and
// nothing after it.
//
// Threads: bound to one RunLoop; every call and handler on its thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/room/network/room_wire.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform::room {

// Where a room URL points: qel-room://HOST:PORT/ROOM (HOST an IP address,
// [v6] bracketed, or localhost).
struct RoomAddress {
  std::string host;
  std::uint16_t port = 0;
  std::string room;
};

std::expected<RoomAddress, std::string> parseRoomUrl(std::string_view url);

class RoomChannel : public std::enable_shared_from_this<RoomChannel> {
 public:
  struct Handlers {
    std::function<void()> ready;
    std::function<void(wire::ServiceRecord)> record;  // from the stream or a datagram, in order per carrier
    std::function<void(std::string reason)> closed;
  };

  // Starts the handshake; errors: an address that is not usable. A receive
  // window of 0 keeps QUIC's own.
  static std::expected<std::shared_ptr<RoomChannel>, std::string> open(RunLoop& loop, const RoomAddress& address,
                                                                       Handlers handlers,
                                                                       std::uint64_t receiveWindowBytes = 0,
                                                                       std::uint64_t maximumReceiveWindowBytes = 0);
  ~RoomChannel();

  // Records may be sent before the channel is ready: they wait.
  void send(const wire::ClientRecord& record);
  // An encoded record (without its prefix); a lossy one as a datagram when
  // it fits one, else on the stream.
  void sendEncoded(std::span<const std::uint8_t> record, bool lossy);
  // The room's payload limit, once the join tells it.
  void setMaximumPayloadBytes(std::size_t bytes);
  // While paused, the stream is not read past the records already in:
  // the service sees a reader that does not keep up (QUIC's credit stops).
  void pauseReading(bool paused);
  // Closes without telling the handlers.
  void close();

 private:
  RoomChannel(RunLoop& loop, Handlers handlers);
  void onState(quic::QuicConnectionState state, const std::optional<quic::QuicError>& error);
  void readMore();
  void onReceived(std::expected<quic::QuicReceived, quic::QuicError> received);
  void readDatagrams();
  void fail(std::string reason);

  RunLoop& loop_;
  Handlers handlers_;
  std::shared_ptr<quic::QuicEndpoint> endpoint_;
  std::shared_ptr<quic::QuicConnection> connection_;
  std::shared_ptr<quic::QuicStream> stream_;        // from the handshake on
  std::vector<std::vector<std::uint8_t>> waiting_;  // framed records sent before it
  wire::RecordAssembler records_{wire::maximumRecordBytes(kDefaultMaximumDataPayloadBytes) +
                                 wire::kMaxServiceRecordBytes};
  std::size_t maximumPayloadBytes_ = kDefaultMaximumDataPayloadBytes;
  bool reading_ = false;
  bool readAgain_ = false;
  bool ended_ = false;
  bool paused_ = false;
  bool stalled_ = false;  // a read was held back by the pause
};

}  // namespace qel::platform::room
