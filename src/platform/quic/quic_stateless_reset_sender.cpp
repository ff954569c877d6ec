#include "platform/quic/quic_stateless_reset_sender.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <gnutls/crypto.h>

namespace qel::platform::quic {
namespace {

constexpr std::uint8_t kLongHeaderBit = 0x80;

// A STUN message: its first two bits are zero and its bytes 4 to 7 the
// magic cookie. A listener may share its port with ICE, whose checks are
// no packets of a lost connection.
bool isStun(std::span<const std::uint8_t> datagram) {
  constexpr std::array<std::uint8_t, 4> kMagicCookie{0x21, 0x12, 0xa4, 0x42};
  return datagram.size() >= 8 && (datagram[0] & 0xc0) == 0 &&
         std::equal(kMagicCookie.begin(), kMagicCookie.end(), datagram.begin() + 4);
}

}  // namespace

bool QuicStatelessResetSender::answer(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> id,
                                      QuicTime now, QuicDatagram& reset) {
  // The fixed bit is no test: ngtcp2 peers grease it (RFC 9287).
  if (datagram.empty() || (datagram[0] & kLongHeaderBit) != 0 || isStun(datagram)) return false;
  if (datagram.size() <= kMinimumSize) return false;
  if (!takeAllowance(now)) {
    ++heldBack_;
    return false;
  }
  const std::size_t size = std::min(datagram.size() - 1, kLargestSize);
  const QuicResetToken token = secret_.token(id);
  std::array<std::uint8_t, kLargestSize> unpredictable{};
  const std::size_t randomLength = size - token.size();
  gnutls_rnd(GNUTLS_RND_NONCE, unpredictable.data(), randomLength);
  reset.resize(size);
  const ngtcp2_ssize written =
      ngtcp2_pkt_write_stateless_reset(reset.data(), reset.size(), token.data(), unpredictable.data(), randomLength);
  if (written <= 0) return false;
  reset.resize(static_cast<std::size_t>(written));
  ++sent_;
  return true;
}

// A token bucket: kBurst at most, refilled at kPerSecond.
bool QuicStatelessResetSender::takeAllowance(QuicTime now) {
  if (refilledAt_ && now > *refilledAt_) {
    const double seconds = std::chrono::duration<double>(now - *refilledAt_).count();
    allowance_ = std::min<double>(kBurst, allowance_ + seconds * kPerSecond);
  }
  if (!refilledAt_ || now > *refilledAt_) refilledAt_ = now;
  if (allowance_ < 1.0) return false;
  allowance_ -= 1.0;
  return true;
}

}  // namespace qel::platform::quic
