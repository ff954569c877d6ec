// The errors the transport core bridge reports, each with its fixed text.
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::transport {

struct NativeTransportCoreError {
  enum class Kind : std::uint8_t {
    unsupported,      // message: the core's own sentence
    unknown,          // status: a connect status the bridge does not know
    nullCore,         // "native transport core is null"
    invalidArgument,  // "native transport received an invalid argument"
    busy,             // "native transport is already connecting or connected"
    sendFailed,       // "native transport send failed"
    createFailed,     // "native transport core create failed" (callers' own, never the bridge's)
  };

  Kind kind = Kind::unknown;
  std::string message;      // unsupported only
  std::int32_t status = 0;  // unknown only

  static NativeTransportCoreError unsupported(std::string message) {
    return {Kind::unsupported, std::move(message), 0};
  }
  static NativeTransportCoreError unknown(std::int32_t status) { return {Kind::unknown, {}, status}; }
  static NativeTransportCoreError nullCore() { return {Kind::nullCore, {}, 0}; }
  static NativeTransportCoreError invalidArgument() { return {Kind::invalidArgument, {}, 0}; }
  static NativeTransportCoreError busy() { return {Kind::busy, {}, 0}; }
  static NativeTransportCoreError sendFailed() { return {Kind::sendFailed, {}, 0}; }
  static NativeTransportCoreError createFailed() { return {Kind::createFailed, {}, 0}; }

  std::string description() const;

  // Same case, and equal message (unsupported) or status (unknown).
  friend bool operator==(const NativeTransportCoreError& a, const NativeTransportCoreError& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::unsupported) return a.message == b.message;
    if (a.kind == Kind::unknown) return a.status == b.status;
    return true;
  }
};

}  // namespace qel::transport
