// Whether the player may capture the camera or the microphone for the call.
//
// Linux has no per-application consent for cameras and microphones of
// native programs: access is the device nodes' permissions, so the system's
// answer is always "authorised" (SystemCaptureAuthorization). Tests give a
// port that answers denied, restricted or not yet decided, with a scripted
// prompt answer.
//
// Threads: called on the main loop; requestAccess may suspend while the user
// answers a prompt and resumes on the caller's loop.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

namespace qel::app {

enum class CaptureMediaType : std::uint8_t { video, audio };
enum class CaptureAuthorizationStatus : std::uint8_t { notDetermined, restricted, denied, authorized };

class CaptureAuthorization {
 public:
  virtual ~CaptureAuthorization() = default;
  virtual CaptureAuthorizationStatus status(CaptureMediaType type) const = 0;
  // Shows the system's prompt (only meaningful while not determined) and
  // returns the user's answer.
  virtual asio::awaitable<bool> requestAccess(CaptureMediaType type) = 0;
};

class SystemCaptureAuthorization final : public CaptureAuthorization {
 public:
  CaptureAuthorizationStatus status(CaptureMediaType) const override { return CaptureAuthorizationStatus::authorized; }
  asio::awaitable<bool> requestAccess(CaptureMediaType) override { co_return true; }
};

}  // namespace qel::app
