/*
 * Serves scripted answers in place of a real capture service and passes samples given to it on to
 * the registered outputs. The port answers from its script under one lock, and each stream it
 * makes takes copies of the configured failures, so a later update reaches only streams made
 * afterwards. A stream keeps its outputs as pairs of object and type. Samples and stop reports are
 * passed on with the stream's lock released, so the receivers may call back into the stream.
 */
#include "platform/screen/scripted_screen_capture_port.hpp"

#include <algorithm>
#include <cmath>

namespace qel::platform::screen {

ScriptedCaptureStream::ScriptedCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                                             std::weak_ptr<StreamDelegate> delegate,
                                             std::optional<StreamError> addOutputFailure,
                                             std::optional<StreamError> startFailure)
    : filter_(std::move(filter)),
      configuration_(std::move(configuration)),
      delegate_(std::move(delegate)),
      addOutputFailure_(std::move(addOutputFailure)),
      startFailure_(std::move(startFailure)) {}

std::expected<void, StreamError> ScriptedCaptureStream::addOutput(std::shared_ptr<StreamOutput> output,
                                                                  StreamOutputType type) {
  // The failure is const, so it is read without the lock. A refused output is not stored and will
  // get no samples.
  if (addOutputFailure_) return std::unexpected(*addOutputFailure_);
  std::lock_guard guard(lock_);
  // Nothing filters duplicates: the same pair added twice is called twice for each sample, and
  // each removeOutput takes away one entry.
  outputs_.emplace_back(std::move(output), type);
  return {};
}

std::expected<void, StreamError> ScriptedCaptureStream::removeOutput(const std::shared_ptr<StreamOutput>& output,
                                                                     StreamOutputType type) {
  std::lock_guard guard(lock_);
  // Both object and type must match, so an output added for screen and for audio keeps its audio
  // entry when the screen one is removed.
  const auto it = std::find_if(outputs_.begin(), outputs_.end(),
                               [&](const auto& entry) { return entry.first == output && entry.second == type; });
  if (it == outputs_.end()) return std::unexpected(StreamError{"Scripted", 4, "the output was not added"});
  outputs_.erase(it);
  return {};
}

std::expected<void, StreamError> ScriptedCaptureStream::startCapture() {
  // A scripted failure leaves capturing_ false and comes back on each call.
  if (startFailure_) return std::unexpected(*startFailure_);
  std::lock_guard guard(lock_);
  capturing_ = true;
  return {};
}

std::expected<void, StreamError> ScriptedCaptureStream::stopCapture() {
  std::lock_guard guard(lock_);
  capturing_ = false;
  // Calls are counted, not changes of state: two stops without a start give 2.
  ++stops_;
  return {};
}

// Takes the outputs of the given type and calls them in the order they were added. capturing_ is
// not consulted, so samples also get through before a start or after a stop.
std::size_t ScriptedCaptureStream::deliver(const StreamSample& sample, StreamOutputType type) {
  // The outputs are called from this copy because lock_ is not recursive: an output that called
  // removeOutput or stopCapture with the lock held would block on it. The copied pointers also
  // keep an output alive if it is removed meanwhile; it still gets this sample.
  std::vector<std::shared_ptr<StreamOutput>> receivers;
  {
    std::lock_guard guard(lock_);
    for (const auto& [output, outputType] : outputs_) {
      if (outputType == type) receivers.push_back(output);
    }
  }
  for (const auto& output : receivers) output->didOutputSample(*this, sample, type);
  return receivers.size();
}

void ScriptedCaptureStream::stopWithError(const StreamError& error) {
  {
    std::lock_guard guard(lock_);
    // A stop from the service's side leaves stops_ alone, so stopCount tells only of stopCapture
    // calls.
    capturing_ = false;
  }
  // The lock is released by now, so the delegate may query or stop the stream. A delegate that no
  // longer exists is passed over.
  if (auto delegate = delegate_.lock()) delegate->didStopWithError(*this, error);
}

bool ScriptedCaptureStream::capturing() const {
  std::lock_guard guard(lock_);
  return capturing_;
}

std::size_t ScriptedCaptureStream::outputCount(StreamOutputType type) const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(
      std::count_if(outputs_.begin(), outputs_.end(), [&](const auto& entry) { return entry.second == type; }));
}

std::size_t ScriptedCaptureStream::stopCount() const {
  std::lock_guard guard(lock_);
  return stops_;
}

bool ScriptedScreenCapturePort::preflightAccess() {
  std::lock_guard guard(lock_);
  return script_.preflight;
}

bool ScriptedScreenCapturePort::requestAccess() {
  std::lock_guard guard(lock_);
  ++requests_;
  return script_.requestAnswer;
}

void ScriptedScreenCapturePort::openPrivacySettings() {
  std::lock_guard guard(lock_);
  ++settingsOpened_;
}

std::expected<ShareableContent, StreamError> ScriptedScreenCapturePort::shareableContent() {
  std::lock_guard guard(lock_);
  // A scripted failure wins over the content, even when both are set.
  if (script_.contentFailure) return std::unexpected(*script_.contentFailure);
  return script_.content;
}

bool ScriptedScreenCapturePort::isDisplayActive(std::uint32_t displayID) {
  std::lock_guard guard(lock_);
  return script_.activeDisplays.contains(displayID);
}

std::uint32_t ScriptedScreenCapturePort::mainDisplayID() {
  std::lock_guard guard(lock_);
  return script_.mainDisplayID;
}

std::optional<DisplayPixelSize> ScriptedScreenCapturePort::currentMode(std::uint32_t displayID) {
  std::lock_guard guard(lock_);
  const auto it = script_.modes.find(displayID);
  // An unknown display gives no mode at all, whereas displayPixelSize answers a default-made size
  // for one.
  if (it == script_.modes.end()) return std::nullopt;
  return it->second;
}

DisplayPixelSize ScriptedScreenCapturePort::displayPixelSize(std::uint32_t displayID) {
  std::lock_guard guard(lock_);
  const auto it = script_.pixelSizes.find(displayID);
  return it == script_.pixelSizes.end() ? DisplayPixelSize{} : it->second;
}

std::optional<std::string> ScriptedScreenCapturePort::ownBundleIdentifier() {
  std::lock_guard guard(lock_);
  return script_.ownBundleIdentifier;
}

ContentFilter ScriptedScreenCapturePort::makeFilter(const ContentDisplay& display,
                                                    std::optional<ContentApplication> excluded) {
  std::lock_guard guard(lock_);
  // Width and height are passed on unscaled with the scale beside them: a display 1920 wide with
  // scale 2 gives 1920.0 and 2, not 3840.
  return {display, std::move(excluded), static_cast<double>(display.width), static_cast<double>(display.height),
          script_.pointPixelScale};
}

std::optional<StreamConfiguration> ScriptedScreenCapturePort::hdrStreamingPreset() {
  std::lock_guard guard(lock_);
  return script_.hdrPreset;
}

std::expected<std::shared_ptr<CaptureStream>, StreamError> ScriptedScreenCapturePort::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration, std::weak_ptr<StreamDelegate> delegate) {
  std::lock_guard guard(lock_);
  auto stream = std::make_shared<ScriptedCaptureStream>(filter, configuration, std::move(delegate),
                                                        script_.addOutputFailure, script_.startFailure);
  // The port keeps its own reference to every stream it makes, so a test can still inspect one
  // after the caller has dropped it.
  streams_.push_back(stream);
  return stream;
}

void ScriptedScreenCapturePort::update(const std::function<void(Script&)>& change) {
  std::lock_guard guard(lock_);
  // The change runs under lock_, so it must work on the script it is given and not call the port.
  change(script_);
}

std::vector<std::shared_ptr<ScriptedCaptureStream>> ScriptedScreenCapturePort::streams() const {
  std::lock_guard guard(lock_);
  return streams_;
}

std::shared_ptr<ScriptedCaptureStream> ScriptedScreenCapturePort::lastStream() const {
  std::lock_guard guard(lock_);
  return streams_.empty() ? nullptr : streams_.back();
}

std::size_t ScriptedScreenCapturePort::requestCount() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::size_t ScriptedScreenCapturePort::settingsOpened() const {
  std::lock_guard guard(lock_);
  return settingsOpened_;
}

}  // namespace qel::platform::screen
