/*
 * Ties permission to publish to a revision number that rises whenever the gate closes, so an
 * opener that still holds an older number is refused. observe() and advance() close it, revision()
 * gives the owner the number to publish under, and open() compares that number with the current
 * one before admit() lets pictures through.
 */
#include "services/streamer/video_configuration_publication_gate.hpp"

namespace qel::services {

namespace {

bool sameButBitrate(core::VideoEncoderConfig a, const core::VideoEncoderConfig& b) {
  // Works on a copy, so giving it b's bitrate leaves every other field to decide the comparison.
  a.bitrate = b.bitrate;
  return a == b;
}

}  // namespace

bool VideoConfigurationPublicationGate::observe(const core::VideoEncoderConfig& config) {
  const std::lock_guard guard(lock_);
  const bool changed = !observed_ || !sameButBitrate(*observed_, config);
  // Stored for a bitrate-only change too, so observedConfiguration() reports the latest bitrate.
  observed_ = config;
  if (changed) close();
  return changed;
}

std::optional<std::int64_t> VideoConfigurationPublicationGate::revision(
    const core::VideoEncoderConfig& matching) const {
  const std::lock_guard guard(lock_);
  if (cancelled_ || !matches(matching)) return std::nullopt;
  return revision_;
}

bool VideoConfigurationPublicationGate::open(std::int64_t revision, const core::VideoEncoderConfig& matching) {
  const std::lock_guard guard(lock_);
  if (cancelled_ || revision != revision_ || !matches(matching) || open_) return false;
  open_ = true;
  return true;
}

void VideoConfigurationPublicationGate::open(std::int64_t revision) {
  const std::lock_guard guard(lock_);
  if (!cancelled_ && revision == revision_) open_ = true;
}

bool VideoConfigurationPublicationGate::admit(bool isIDR) {
  const std::lock_guard guard(lock_);
  // An IDR frame that arrives while the gate is closed does not count: awaitingIDR_ stays set and
  // another is needed after opening.
  if (!open_) return false;
  if (isIDR) awaitingIDR_ = false;
  return !awaitingIDR_;
}

std::int64_t VideoConfigurationPublicationGate::advance() {
  const std::lock_guard guard(lock_);
  close();
  return revision_;
}

void VideoConfigurationPublicationGate::cancel() {
  const std::lock_guard guard(lock_);
  cancelled_ = true;
  open_ = false;
  // Makes revision numbers handed out earlier stale.
  ++revision_;
}

bool VideoConfigurationPublicationGate::isPending() const {
  const std::lock_guard guard(lock_);
  return !open_ && !cancelled_;
}

bool VideoConfigurationPublicationGate::isActive() const {
  const std::lock_guard guard(lock_);
  return !cancelled_;
}

std::optional<core::VideoEncoderConfig> VideoConfigurationPublicationGate::observedConfiguration() const {
  const std::lock_guard guard(lock_);
  return observed_;
}

std::int64_t VideoConfigurationPublicationGate::currentRevision() const {
  const std::lock_guard guard(lock_);
  return revision_;
}

bool VideoConfigurationPublicationGate::matches(const core::VideoEncoderConfig& config) const {
  return observed_ && sameButBitrate(*observed_, config);
}

void VideoConfigurationPublicationGate::close() {
  ++revision_;
  open_ = false;
  awaitingIDR_ = true;
}

}  // namespace qel::services
