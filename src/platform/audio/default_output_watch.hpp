// Tells when the sound server's default output device changes, through
// libpulse's server-change subscription (PulseAudio, or PipeWire's pulse
// service). Where no server answers, started() is false and nothing is ever
// called; nothing is logged above info level.
//
// Threads: the callback runs on libpulse's own thread.
#pragma once

#include <functional>
#include <memory>

namespace qel::platform::audio {

class DefaultOutputWatch {
 public:
  explicit DefaultOutputWatch(std::function<void()> changed);
  ~DefaultOutputWatch();
  DefaultOutputWatch(const DefaultOutputWatch&) = delete;
  DefaultOutputWatch& operator=(const DefaultOutputWatch&) = delete;

  bool started() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::platform::audio
