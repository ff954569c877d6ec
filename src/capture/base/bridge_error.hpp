// The error value of the card and NDI bridge classes: a domain ("QELDeckLink",
// "QELNDISender", "QELMetalConverter"), the bridge's numeric code and a text
// for people. The output logic maps these onto its own error types.
#pragma once

#include <cstdint>
#include <string>

namespace qel::capture {

struct BridgeError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;

  friend bool operator==(const BridgeError&, const BridgeError&) = default;
};

}  // namespace qel::capture
