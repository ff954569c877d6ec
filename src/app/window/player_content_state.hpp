// The main window's own view state: which panels are open, the drawing
// pen, the inspector's selection and disclosure states. The six persisted
// values live in the standard store, written through on every change and
// read back with their defaults when a window is made, so they survive
// restarts; everything else starts afresh per window, with a fresh scopes
// owner.
//
// Threads: the GUI thread (the store itself is safe from any thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "conference/drawing/drawing_style.hpp"
#include "platform/data/uuid.hpp"
#include "ui/core/meters/audio_meter_content.hpp"
#include "ui/core/overlays/review_guide_preset.hpp"
#include "ui/core/session/plane_geometry.hpp"

namespace qel::platform {
class KeyValueStore;
}

namespace qel::app {

inline constexpr std::string_view kConnectionInspectorPane = "Connection";

class PlayerContentState {
 public:
  // Keys of the persisted values.
  static constexpr std::string_view kAudioMeterContentKey = "audioMeterContent";
  static constexpr std::string_view kGetBetaUpdatesKey = "getBetaUpdates";
  static constexpr std::string_view kBlackmagicExpandedKey = "player.outputs.blackmagicExpanded";
  static constexpr std::string_view kBlackmagicAdvancedExpandedKey = "player.outputs.blackmagicAdvancedExpanded";
  static constexpr std::string_view kNdiExpandedKey = "player.outputs.ndiExpanded";
  static constexpr std::string_view kNdiAdvancedExpandedKey = "player.outputs.ndiAdvancedExpanded";

  explicit PlayerContentState(std::shared_ptr<platform::KeyValueStore> defaults);

  // Persisted.
  ui::AudioMeterContent meterContent() const;
  void setMeterContent(ui::AudioMeterContent content);
  bool getBetaUpdates() const;
  void setGetBetaUpdates(bool value);
  bool blackmagicOutputExpanded() const;
  void setBlackmagicOutputExpanded(bool value);
  bool blackmagicAdvancedExpanded() const;
  void setBlackmagicAdvancedExpanded(bool value);
  bool ndiOutputExpanded() const;
  void setNdiOutputExpanded(bool value);
  bool ndiAdvancedExpanded() const;
  void setNdiAdvancedExpanded(bool value);

  // Per window.
  bool showDrawing = false;
  int commentFocus = 0;
  bool showParticipants = false;
  bool showSettings = false;
  std::string inspectorPane{kConnectionInspectorPane};
  bool roomPasswordFocused = false;
  const platform::Uuid scopeWindowOwner = platform::Uuid::generate();
  ui::PlaneSize statsOverlaySize;
  conference::StrokeColor drawingColor;
  float drawingWidth = 3;
  conference::DrawingTool drawingTool = conference::DrawingTool::pen;
  ui::ReviewGuidePreset reviewGuidePreset = ui::ReviewGuidePreset::off;
  bool showGuides = false;
  bool expandConnection = true;
  bool expandAudio = false;
  bool expandColorGrading = false;
  bool expandStreamInfo = false;
  double audioVolume = 1;
  ui::PlaneRect toolbarFrame;

 private:
  bool flag(std::string_view key, bool fallback) const;
  void setFlag(std::string_view key, bool value);

  std::shared_ptr<platform::KeyValueStore> defaults_;
};

}  // namespace qel::app
