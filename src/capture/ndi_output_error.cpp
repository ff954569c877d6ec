/*
 * Turns a failure's kind into its text, adding the reason for two kinds; a value outside the
 * enumeration gives empty text.
 */
#include "capture/ndi_output_error.hpp"

namespace qel::capture {

std::string NDIOutputError::description() const {
  switch (kind) {
    case Kind::runtimeUnavailable: return "NDI runtime unavailable: " + reason;
    case Kind::startFailed: return "NDI output failed to start: " + reason;
    case Kind::invalidAudioFormat: return "NDI audio must contain interleaved Float32 samples";
  }
  return {};
}

}  // namespace qel::capture
