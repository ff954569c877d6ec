// A display-capture service that does what a test tells it: the displays it
// lists, the answers to permission, failures on demand, an HDR preset, and
// streams whose samples and stop reports are handed in by the test (on the
// test's thread, standing in for the service's queue). It delivers what X
// never does: HDR pictures, planar sound, incomplete frames.
//
// Threads: configure before use; deliver and stopWithError from one thread
// at a time.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/screen/screen_capture_port.hpp"

namespace qel::platform::screen {

class ScriptedCaptureStream final : public CaptureStream {
 public:
  ScriptedCaptureStream(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate,
                        std::optional<StreamError> addOutputFailure, std::optional<StreamError> startFailure);

  std::expected<void, StreamError> addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type) override;
  std::expected<void, StreamError> removeOutput(const std::shared_ptr<StreamOutput>& output,
                                                StreamOutputType type) override;
  std::expected<void, StreamError> startCapture() override;
  std::expected<void, StreamError> stopCapture() override;

  // Hands a sample to the outputs of its type; how many took it.
  std::size_t deliver(const StreamSample& sample, StreamOutputType type);
  // The service ends the stream: the delegate is told.
  void stopWithError(const StreamError& error);

  const ContentFilter& filter() const { return filter_; }
  const StreamConfiguration& configuration() const { return configuration_; }
  bool capturing() const;
  std::size_t outputCount(StreamOutputType type) const;
  std::size_t stopCount() const;

 private:
  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<StreamDelegate> delegate_;
  const std::optional<StreamError> addOutputFailure_;
  const std::optional<StreamError> startFailure_;

  mutable std::mutex lock_;  // guards the fields below; never held while an output runs
  std::vector<std::pair<std::shared_ptr<StreamOutput>, StreamOutputType>> outputs_;
  bool capturing_ = false;
  std::size_t stops_ = 0;
};

class ScriptedScreenCapturePort final : public ScreenCapturePort {
 public:
  struct Script {
    bool preflight = true;
    bool requestAnswer = true;
    std::optional<StreamError> contentFailure;
    ShareableContent content;
    std::uint32_t mainDisplayID = 1;
    std::set<std::uint32_t> activeDisplays;
    std::map<std::uint32_t, DisplayPixelSize> modes;       // absent: no current mode
    std::map<std::uint32_t, DisplayPixelSize> pixelSizes;  // absent: zeros
    std::optional<std::string> ownBundleIdentifier;
    double pointPixelScale = 1;
    std::optional<StreamConfiguration> hdrPreset;  // none: no HDR presets
    std::optional<StreamError> addOutputFailure;
    std::optional<StreamError> startFailure;
  };

  explicit ScriptedScreenCapturePort(Script script) : script_(std::move(script)) {}

  bool preflightAccess() override;
  bool requestAccess() override;
  void openPrivacySettings() override;
  std::expected<ShareableContent, StreamError> shareableContent() override;
  bool isDisplayActive(std::uint32_t displayID) override;
  std::uint32_t mainDisplayID() override;
  std::optional<DisplayPixelSize> currentMode(std::uint32_t displayID) override;
  DisplayPixelSize displayPixelSize(std::uint32_t displayID) override;
  std::optional<std::string> ownBundleIdentifier() override;
  bool canExcludeApplications() override { return true; }
  ContentFilter makeFilter(const ContentDisplay& display, std::optional<ContentApplication> excluded) override;
  std::optional<StreamConfiguration> hdrStreamingPreset() override;
  std::expected<std::shared_ptr<CaptureStream>, StreamError> makeStream(
      const ContentFilter& filter, const StreamConfiguration& configuration,
      std::weak_ptr<StreamDelegate> delegate) override;

  // Changes the script between runs.
  void update(const std::function<void(Script&)>& change);
  std::vector<std::shared_ptr<ScriptedCaptureStream>> streams() const;
  std::shared_ptr<ScriptedCaptureStream> lastStream() const;
  std::size_t requestCount() const;
  std::size_t settingsOpened() const;

 private:
  mutable std::mutex lock_;
  Script script_;
  std::vector<std::shared_ptr<ScriptedCaptureStream>> streams_;
  std::size_t requests_ = 0;
  std::size_t settingsOpened_ = 0;
};

}  // namespace qel::platform::screen
