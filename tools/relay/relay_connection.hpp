// One client's connection to the relay, publisher or subscriber (told by
// the ALPN it chose): authentication, then the carriers of its protocol
// version, until the connection ends.
//
//   publisher  v1: records length-prefixed on the auth stream
//              v2: one one-shot stream per record
//              v3: one persistent stream (a one-shot one is taken too)
//   subscriber v1: records length-prefixed on the auth stream, reverse
//                  records back on it
//              v2, v3: a persistent unidirectional stream from the relay,
//                  audio as datagrams when they fit, sideband on one-shot
//                  streams; reverse records as datagrams or one-shot
//                  streams
//
// Threads: the relay's loop only.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/relay_record_reader.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stream.hpp"
#include "relay/relay_tokens.hpp"
#include "relay_queue/relay_queue.hpp"

namespace qel::relay {

class RelayHub;

using RelayRecord = std::vector<std::uint8_t>;
inline constexpr std::uint8_t kPersistentSentinel = 0xFE;
// The largest video frame plus one chunk header.
inline constexpr std::size_t kMaxRelayRecord = 16'777'216 + 25;
// The largest record every subscriber takes: the transport core's receiver
// ends its session on a longer one, so those stop at the relay.
inline constexpr std::size_t kMaxSubscriberRecord = 16'777'216;

// Record types subscribers take from a publisher (video chunk, audio, FEC
// parity, sideband, timed audio) at a length every subscriber accepts.
// Anything else (the warm-up padding among them) stops at the relay.
bool isSubscriberRecord(std::span<const std::uint8_t> record);

// Reverse records: 2 to 65,536 bytes of type 0x05 (input), 0x06 (control)
// or 0x07 (NAK); anything else never reaches a publisher.
inline constexpr std::size_t kMaxReverseRecord = 65536;
bool isValidReverseRecord(std::span<const std::uint8_t> record);
// Reverse bytes a publisher's streams may hold unsent (waiting for its flow
// control); records past it are dropped.
inline constexpr std::size_t kMaxUnsentReverseBytes = 1 << 20;

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
 public:
  RelayConnection(std::shared_ptr<RelayHub> hub, std::shared_ptr<platform::quic::QuicConnection> connection);

  // Installs the handlers; call once, from the endpoint's accept handler.
  void start();

  RelayRole role() const { return role_; }
  const std::string& room() const { return room_; }

  // To the publisher: a subscriber's reverse record or a keyframe request,
  // by whatever carrier its version allows. False when it could not go.
  bool sendReverse(std::span<const std::uint8_t> record);
  // Ends the connection with an application close.
  void close(std::string_view reason);

 private:
  enum class Phase : std::uint8_t { handshake, authenticating, ready, ended };

  void onState(platform::quic::QuicConnectionState state);
  void onStream(std::shared_ptr<platform::quic::QuicStream> stream);
  void dispatch(std::shared_ptr<platform::quic::QuicStream> stream);
  void end();

  asio::awaitable<void> authenticate(std::shared_ptr<platform::quic::QuicStream> stream);
  asio::awaitable<void> reply(std::uint8_t answer);
  // After the reply: the carriers of the role and version.
  void startCarriers(std::optional<native::RelayQueueReceiver> queue);

  // How reading a stream of records ended.
  enum class ReadEnd : std::uint8_t { finished, interrupted, invalid };
  // Reads `stream` to its end, handing each record to the publisher or
  // reverse path; `already` are bytes that arrived with the auth request.
  asio::awaitable<ReadEnd> readRecords(std::shared_ptr<platform::quic::QuicStream> stream,
                                       native::RelayRecordReader& reader, std::vector<std::uint8_t> already,
                                       bool reverse);
  asio::awaitable<void> readPublisherStream(std::shared_ptr<platform::quic::QuicStream> stream,
                                            native::RelayRecordReader::Form form, std::vector<std::uint8_t> already);
  void takePublisherRecord(RelayRecord record);
  // The publisher ended the connection itself (after authenticating).
  bool leftByClosing() const;
  // The records a publisher sent before its close, read after it: they go
  // to the room as its others did.
  asio::awaitable<void> forwardLastRecords(std::shared_ptr<platform::quic::QuicStream> stream,
                                           native::RelayRecordReader& reader, std::vector<std::uint8_t> bytes);

  asio::awaitable<void> writeToSubscriber(native::RelayQueueReceiver queue);
  asio::awaitable<bool> writeRecord(const std::vector<std::uint8_t>& record);
  asio::awaitable<bool> writePrefixed(const std::shared_ptr<platform::quic::QuicStream>& stream,
                                      const std::vector<std::uint8_t>& record);
  asio::awaitable<void> playStreamFault(const std::vector<std::uint8_t>& record);
  asio::awaitable<void> readReverseStream(std::shared_ptr<platform::quic::QuicStream> stream,
                                          native::RelayRecordReader::Form form, std::vector<std::uint8_t> already);
  asio::awaitable<void> readReverseDatagrams();
  void takeReverseRecord(RelayRecord record);

  std::shared_ptr<RelayHub> hub_;
  std::shared_ptr<platform::quic::QuicConnection> connection_;
  RelayRole role_ = RelayRole::publisher;
  Phase phase_ = Phase::handshake;
  std::uint8_t version_ = 0;
  bool replied_ = false;  // acceptance sent; the carriers run
  std::string room_;
  std::shared_ptr<platform::quic::QuicStream> authStream_;
  std::vector<std::uint8_t> afterRequest_;                         // bytes that followed the auth request
  std::deque<std::shared_ptr<platform::quic::QuicStream>> early_;  // streams opened before acceptance
  std::shared_ptr<platform::quic::QuicStream> persistent_;         // to a v2/v3 subscriber
  std::size_t reverseReads_ = 0;                                   // one-shot reverse streams being read now
  std::size_t reverseUnsent_ = 0;     // reverse bytes queued on a publisher's streams, not yet sent
  std::size_t publisherPending_ = 0;  // bytes of unfinished records held over all publisher streams
  // The one pending deadline: the auth timeout, the grace before a refused
  // client is hung up on, or the close-mid-record fault's close.
  platform::TimerHandle timer_;
};

}  // namespace qel::relay
