// Failures of the NDI output wrapper, with the texts shown to the user.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::capture {

struct NDIOutputError {
  enum class Kind : std::uint8_t { runtimeUnavailable, startFailed, invalidAudioFormat };

  Kind kind = Kind::startFailed;
  std::string reason;  // appended to the first two kinds' texts

  static NDIOutputError runtimeUnavailable(std::string reason) {
    return {Kind::runtimeUnavailable, std::move(reason)};
  }
  static NDIOutputError startFailed(std::string reason) { return {Kind::startFailed, std::move(reason)}; }
  static NDIOutputError invalidAudioFormat() { return {Kind::invalidAudioFormat, {}}; }

  std::string description() const;

  friend bool operator==(const NDIOutputError&, const NDIOutputError&) = default;
};

}  // namespace qel::capture
