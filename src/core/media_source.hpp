// What every capture source has in common, picture or sound. A class that
// captures both (screen, capture cards, network video) derives from
// VideoSource and AudioSource; both derive virtually from MediaSource, so
// such a class has one name, one start and one stop.
//
// Sources are reference objects: callers hold them by reference or shared
// pointer, never copy them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace qel::core {

// A source's own failure to start, in its own words: `domain` names the
// source's class ("SystemAudioSource"), `code` is the source's own small code
// or the platform's status, `message` the fixed English description.
struct SourceError {
  std::string domain;
  std::int64_t code = 0;
  std::string message;

  const std::string& description() const { return message; }
  friend bool operator==(const SourceError&, const SourceError&) = default;
};

class MediaSource {
 public:
  virtual ~MediaSource() = default;
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  virtual std::string name() const = 0;
  // Begins capture.
  virtual std::expected<void, SourceError> start() = 0;
  // Ends capture; on a source that is not running it does nothing.
  virtual void stop() = 0;

 protected:
  MediaSource() = default;
};

}  // namespace qel::core
