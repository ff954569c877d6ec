// The shell of the session window: the caller's video, tools, rail and
// inspector content (given once, owned from then on) arranged on black.
//
//   - The video area fills everything but the menu bar; while the window
//     does not fill the screen the bar sits under it, while it does the bar
//     lies over the bottom of the video and hides 3 s after nothing pins the
//     chrome (SessionChromeRules says when).
//   - The header lies over the top while the rules show it.
//   - While the inspector is presented its panel lies over the trailing
//     side of the video, at most 360 wide, clear of the header, the
//     accessory strips and the overlay bar; Esc and "Done" close it, and the
//     item whose identifier equals the selection scrolls to its top.
//   - A window reader in the background hands the window and its geometry
//     (aspect, accessory strips, the footer while it sits below) to the
//     window state.
//   - Nothing inside animates a show, hide or move (motion is off for the
//     whole subtree), everything inside takes the angular look, and the
//     palette is dark.
//
// The pointer reaches the rules twice: as hover over the layout (the edge
// bands, the pointer leaving) and, while the layout is shown, through an
// application-wide event filter that watches moves and key presses of the
// hosting window (Tab pins the chrome of a filling window until the next
// move). The filter never consumes or alters an event. Only a new pointer
// position counts as movement: showing or hiding chrome under a resting
// pointer makes Qt send enter, leave and move events of its own, and taking
// those for the person's pointer would show and hide that chrome again
// without end. A pointer on the window buttons (which lie over the layout)
// is still over the layout.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QPoint>
#include <QtWidgets/QWidget>
#include <memory>
#include <optional>
#include <string>

#include "ui/core/session/session_chrome_rules.hpp"
#include "ui/core/session/session_layout_values.hpp"
#include "ui/session/inspector_selection.hpp"
#include "ui/session/native_session_window_reader.hpp"

namespace qel::ui {

class NativeSessionHeader;
class SessionInspectorPanel;
class SessionMenuBar;

class QELNativeSessionLayout : public QWidget, public InspectorSelectionFollower {
  Q_OBJECT

 public:
  QELNativeSessionLayout(const SessionLayoutValues& values, QWidget* video, QWidget* tools, QWidget* rail,
                         QWidget* content, QWidget* parent = nullptr);
  // Without tools: an empty tools widget, and "Session" as the inspector's
  // title whatever the values say.
  struct WithoutTools {};
  QELNativeSessionLayout(WithoutTools, const SessionLayoutValues& values, QWidget* video, QWidget* rail,
                         QWidget* content, QWidget* parent = nullptr);
  ~QELNativeSessionLayout() override;

  // The caller's values, on every update.
  void apply(const SessionLayoutValues& values);
  // What the application-wide filter does with each event: it may change
  // the chrome, never the event.
  void handleEvent(QObject* watched, QEvent* event);
  void selectionMayHaveChanged() override;
  bool followsLast() const override { return true; }

  SessionChromeRules& rules() { return rules_; }
  const SessionChromeRules& rules() const { return rules_; }
  QWidget& videoArea() const { return *videoArea_; }
  QWidget& video() const { return *video_; }
  QWidget& tools() const { return *tools_; }
  QWidget& rail() const { return *rail_; }
  QWidget& content() const { return *content_; }
  NativeSessionHeader& header() const { return *header_; }
  SessionMenuBar& menuBar() const { return *menuBar_; }
  SessionInspectorPanel& panel() const { return *panel_; }
  bool monitorInstalled() const { return footerInputMonitor_ != nullptr; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  class InputMonitor;

  void applyChrome();
  void relayout();
  void followSelection();
  void closeInspector();
  void installMonitor();
  void removeMonitor();
  const SessionWindowPort* hostPort(QWidget* topLevel) const;
  void pointerHovers(QPoint global, double y);
  void pointerLeaves();

  SessionChromeRules rules_;
  bool fixedInspectorTitle_;
  QWidget* videoArea_;
  QWidget* video_;
  QWidget* tools_;
  QWidget* rail_;
  QWidget* content_;
  NativeSessionHeader* header_;
  SessionMenuBar* menuBar_;
  SessionInspectorPanel* panel_;
  NativeSessionWindowReader::WindowView* reader_ = nullptr;
  std::unique_ptr<InputMonitor> footerInputMonitor_;
  // The selection the panel last scrolled to while shown; none while it is hidden.
  std::optional<std::string> scrolledSelection_;
  // Where hover and the filter last saw the pointer (global coordinates).
  std::optional<QPoint> lastHover_;
  std::optional<QPoint> lastMove_;
};

}  // namespace qel::ui
