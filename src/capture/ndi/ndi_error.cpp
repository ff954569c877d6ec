/*
 * Turns an NDI failure into its text for the user; only a failed connection adds its reason.
 */
#include "capture/ndi/ndi_error.hpp"

namespace qel::capture {

std::string NDIError::description() const {
  switch (kind) {
    case Kind::connectionFailed: return "NDI connection failed: " + reason;
    case Kind::noSourceSelected: return "No NDI source selected";
    case Kind::bridgeNotAvailable: return "NDI runtime not available";
    case Kind::discoveryFailed: return "NDI source discovery failed";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

}  // namespace qel::capture
