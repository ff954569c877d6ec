// Failures of NDI capture, with the texts shown to the user.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::capture {

struct NDIError {
  enum class Kind : std::uint8_t { connectionFailed, noSourceSelected, bridgeNotAvailable, discoveryFailed };

  Kind kind = Kind::discoveryFailed;
  std::string reason;  // only for connectionFailed, appended unchanged

  static NDIError connectionFailed(std::string reason) { return {Kind::connectionFailed, std::move(reason)}; }
  static NDIError of(Kind kind) { return {kind, {}}; }

  std::string description() const;

  friend bool operator==(const NDIError&, const NDIError&) = default;
};

}  // namespace qel::capture
