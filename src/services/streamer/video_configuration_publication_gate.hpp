// Decides when video encoded under a new configuration may be published.
// Viewers must never get pictures before the description that says how to
// decode them, nor a stream that starts mid-GOP: every configuration change
// other than the bitrate closes the gate and raises its revision; the owner
// opens it for that revision once the new configuration is published; from
// then on frames pass, starting with the first IDR frame.
//
//   if (gate.observe(confirmed)) {                       // closed, awaiting publication
//     const auto revision = gate.revision(confirmed);    // none: already outdated
//     publish(confirmed);
//     if (revision) gate.open(*revision, confirmed);     // false: a newer one came meanwhile
//   }
//   if (gate.admit(frame.isKeyframe)) send(frame);
//
// A configuration matches when it equals the last observed one in every
// field but the bitrate; nothing matches before the first observation.
// cancel() ends the gate for good: nothing opens or passes after it, though
// observe() still records configurations and raises the revision.
//
// Threads: any operation from any thread; each runs entirely under the
// gate's own mutex, which calls nothing outside the gate.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/video_encoder_config.hpp"

namespace qel::services {

class VideoConfigurationPublicationGate {
 public:
  // True when a new revision began (the first configuration, or one that
  // differs in more than its bitrate): the gate is then closed and awaits an
  // IDR frame. A bitrate-only change leaves the gate as it was.
  bool observe(const core::VideoEncoderConfig& config);
  // The revision to publish `config` under; none when it does not match or
  // the gate is cancelled.
  std::optional<std::int64_t> revision(const core::VideoEncoderConfig& matching) const;
  // Opens the gate when `revision` is current, `matching` matches, and it is
  // not open or cancelled yet; false (and no change) otherwise.
  bool open(std::int64_t revision, const core::VideoEncoderConfig& matching);
  // Opens the gate when `revision` is current and it is not cancelled.
  void open(std::int64_t revision);
  // Whether a frame may be published: never while closed; once open, the
  // first IDR frame and everything after it.
  bool admit(bool isIDR);
  // Closes the gate for a new revision without a configuration change (the
  // owner wants the next IDR and a fresh publication); the new revision.
  std::int64_t advance();
  // Ends the gate: closed, and a last revision raise.
  void cancel();

  bool isPending() const;  // not open and not cancelled
  bool isActive() const;   // not cancelled
  std::optional<core::VideoEncoderConfig> observedConfiguration() const;
  std::int64_t currentRevision() const;

 private:
  bool matches(const core::VideoEncoderConfig& config) const;  // lock_ held
  void close();                                                // lock_ held

  mutable std::mutex lock_;
  std::int64_t revision_ = 0;
  bool open_ = false;
  bool awaitingIDR_ = true;
  bool cancelled_ = false;
  std::optional<core::VideoEncoderConfig> observed_;
};

}  // namespace qel::services
