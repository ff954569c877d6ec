// What the scopes are told about the playing signal: the colour the stream
// signals (transfer, range, primaries, matrix, depth, light levels) beside
// the pixel format the renderer's scopes sample and the viewer's input-level
// override. Callers on any thread update it; each change is built into a
// scope signal under the scope lock and published on the main loop to the
// scope feed, the renderer's scope primaries and the owner's detected input
// range.
//
// Threads: updates on any thread; the scope lock (rank 1400) is held only
// to read and write the signal's fields, never across a call out. The
// publications run on the main loop, posted, never inline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/base/guarded.hpp"
#include "color/color_configuration.hpp"
#include "color/scopes/scope_sample.hpp"
#include "color/scopes/scope_transfer_tag.hpp"
#include "core/codec_vocabulary.hpp"
#include "platform/media/four_char_code.hpp"
#include "transport/description/color_config.hpp"

namespace qel::platform {
class RunLoop;
}

namespace qel::app {

class PlayerRenderer;
class PlayerScopeStore;

struct PlayerScopeSignal {
  std::optional<color::ScopeTransferTag> scopeTransfer;                // 150
  std::optional<core::SignalRange> scopeRange;                         // 151
  std::optional<std::string> scopePrimaries;                           // 152
  std::optional<std::string> scopeMatrix;                              // 153
  std::optional<std::int64_t> scopeSignalledDepth;                     // 154
  std::optional<std::uint16_t> scopeMaxCLL;                            // 155
  std::optional<std::uint16_t> scopeMaxFALL;                           // 156
  color::ScopeSample scopeSample = color::ScopeSample::unavailable();  // 157
  std::optional<core::SignalRange> scopeFormatRange;                   // 158
  std::optional<core::SignalRange> scopeInputRangeOverride;            // 159
  // The order of the newest resolved colour state applied.
  std::uint64_t colourOrder = 0;
};

class PlayerScopeSignalSource final : public std::enable_shared_from_this<PlayerScopeSignalSource> {
 public:
  // Main loop: the input range the scopes measure against, published first
  // so that the owner's field leads the feed and the renderer, as before.
  using DetectedInputRange = std::function<void(std::optional<core::SignalRange>)>;

  static std::shared_ptr<PlayerScopeSignalSource> create(platform::RunLoop& mainLoop,
                                                         std::shared_ptr<PlayerScopeStore> scopes);
  PlayerScopeSignalSource(const PlayerScopeSignalSource&) = delete;
  PlayerScopeSignalSource& operator=(const PlayerScopeSignalSource&) = delete;

  // Main loop, before any update.
  void connect(std::shared_ptr<PlayerRenderer> renderer, DetectedInputRange detectedInputRange);

  Guarded<PlayerScopeSignal>& state() { return state_; }

  // Any thread: the scope signal from a stream description's colour block
  // and its signalled bit depth.
  void updateScopeSignal(const std::optional<transport::ColorConfig>& color, std::optional<std::int64_t> bitDepth);
  // A resolved colour state's facts, in the order its resolutions were
  // made: an update older than one applied already changes nothing.
  void updateScopeSignal(const color::ColorConfiguration& configuration, std::uint64_t order = 0);
  // Renderer's thread: the pixel format its scopes sample.
  void noteScopePixelFormat(platform::FourCharCode pixelFormat);
  // Any thread: the viewer's input-level override (none: automatic).
  void setInputRangeOverride(std::optional<core::SignalRange> range);
  // Any thread: builds the scope signal and publishes it on the main loop.
  void publishScopeSignal();
  // Any thread: the session ended; its signal is forgotten (the override is
  // the viewer's and stays) and the publications are reset on the main loop.
  void resetScopeSignal();
  // Main loop: no frame, signal or input range of an ended session stays.
  void resetScopePublication();

 private:
  PlayerScopeSignalSource(platform::RunLoop& mainLoop, std::shared_ptr<PlayerScopeStore> scopes);

  platform::RunLoop& mainLoop_;
  std::shared_ptr<PlayerScopeStore> scopes_;
  std::shared_ptr<PlayerRenderer> renderer_;  // main loop
  DetectedInputRange detectedInputRange_;      // main loop
  Guarded<PlayerScopeSignal> state_;
};

}  // namespace qel::app
