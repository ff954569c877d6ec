/*
 * Binds the four capability questions to the codec layer as lambdas, so building the struct probes
 * nothing; an answer is computed when a caller invokes that member.
 */
#include "codecs/decoder_vocabulary.hpp"
#include "codecs/hardware_decode_support.hpp"
#include "codecs/hardware_format_probes.hpp"
#include "platform/media/four_char_code.hpp"
#include "transport/control/native_playback_control_publisher.hpp"

namespace qel::transport {

PlaybackDecodeCapabilities machineDecodeCapabilities() {
  return {
      [] { return codecs::HardwareVideoFormatProbes::decodable(); },
      [] { return codecs::isHardwareAV1DecodeSupported(); },
      [] { return codecs::isHardwareDecodeSupported(platform::fourCC("hvc1")); },
      [] { return codecs::isHardwareDecodeSupported(platform::fourCC("avc1")); },
  };
}

}  // namespace qel::transport
