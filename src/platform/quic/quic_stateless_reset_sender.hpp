// How an endpoint answers a packet for a connection it does not know: with
// a stateless reset (RFC 9000 §10.3), so a peer of a connection this side
// lost -- to a restart, or to a close the peer missed -- stops at once
// instead of waiting out its idle timeout.
//
// The guards, all here:
// - only a short-header packet is answered (a long header may start a
//   connection, and is never one a lost connection's peer sends), and no
//   STUN message (ICE may share the port);
// - the reset is smaller than the packet it answers, so two endpoints that
//   both forgot a connection cannot answer each other for ever, and a
//   packet too small to hide a reset (kMinimumSize bytes and less) gets
//   none;
// - at most kBurst at once and kPerSecond on average, so forged sources
//   cannot turn the endpoint into a source of traffic at someone else.
//
// Thread note: one owner thread (the endpoint's loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/quic/quic_datagram.hpp"
#include "platform/quic/quic_stateless_reset_secret.hpp"

namespace qel::platform::quic {

class QuicStatelessResetSender {
 public:
  // The smallest reset a peer can tell from noise: a first byte, four more
  // unpredictable ones and the token.
  static constexpr std::size_t kMinimumSize = 1 + 4 + 16;
  // Larger ones hide no better; this is as large as a short packet
  // carrying one acknowledgement, with a 20-byte ID.
  static constexpr std::size_t kLargestSize = 64;
  static constexpr std::size_t kBurst = 100;
  static constexpr std::size_t kPerSecond = 1000;

  explicit QuicStatelessResetSender(QuicStatelessResetSecret secret) : secret_(secret) {}

  void setSecret(const QuicStatelessResetSecret& secret) { secret_ = secret; }
  const QuicStatelessResetSecret& secret() const { return secret_; }

  // Writes into `reset` the reset for `datagram`, whose destination
  // connection ID is `id`, arriving at `now`; false where a guard forbids
  // one. `reset` keeps its capacity from one call to the next: answering
  // garbage costs no allocation.
  bool answer(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> id, QuicTime now,
              QuicDatagram& reset);

  std::uint64_t sent() const { return sent_; }
  // Resets the rate limit held back.
  std::uint64_t heldBack() const { return heldBack_; }

 private:
  bool takeAllowance(QuicTime now);

  QuicStatelessResetSecret secret_;
  double allowance_ = kBurst;
  std::optional<QuicTime> refilledAt_;
  std::uint64_t sent_ = 0;
  std::uint64_t heldBack_ = 0;
};

}  // namespace qel::platform::quic
