// What the short-lived streams of a connected direct path carry, as both
// ends read it: the first byte of a stream the client opens tells its
// kind, and a reverse message's tag sets how many bytes it may have.
//
// Thread note: constants and one helper for the network queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/quic/quic_stream.hpp"

namespace qel::transport {

struct QUICDirectStreamRoles {
  // A media credit stream: exactly this one byte from the client.
  static constexpr std::uint8_t creditMarker = 0xFD;
  // A client-auth-v1 preface, on a group that has already proved itself.
  static constexpr std::uint8_t authenticationPreface = 0xFC;
  // Reverse messages: the tag byte and the payload together stay within
  // the role limit of their tag.
  static constexpr std::uint8_t coalescibleInputTag = 5;
  static constexpr std::uint8_t controlTag = 6;
  static constexpr std::uint8_t inputTag = 7;
  static constexpr std::size_t coalescibleRoleLimit = 1'201;
  static constexpr std::size_t reliableRoleLimit = 1'048'577;
  // No receive on these streams asks for more.
  static constexpr std::size_t receiveLimit = 65'536;

  static constexpr bool isReverseTag(std::uint8_t tag) {
    return tag == coalescibleInputTag || tag == controlTag || tag == inputTag;
  }
  static constexpr std::size_t roleLimit(std::uint8_t tag) {
    return tag == coalescibleInputTag ? coalescibleRoleLimit : reliableRoleLimit;
  }
};

// Both directions of a stream end now; what is pending on it fails. Only
// for streams that carry nothing of ours still on its way.
inline void abandonDirectStream(const std::shared_ptr<platform::quic::QuicStream>& stream) {
  if (!stream) return;
  stream->reset(0);
  stream->stopSending(0);
}

}  // namespace qel::transport
