#include "transport/playback/native_playback_control_publisher.hpp"

namespace qel::transport {

PlaybackDecodeCapabilities machineDecodeCapabilities() {
  // Until the decoders report what they take, claim no hardware decoding:
  // the sending side then keeps to its safest stream.
  return {[] { return std::vector<codecs::HardwareVideoFormat>{}; }, [] { return false; }, [] { return false; },
          [] { return false; }};
}

}  // namespace qel::transport
