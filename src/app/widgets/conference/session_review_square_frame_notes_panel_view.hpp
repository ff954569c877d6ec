// The player's frame-notes panel: the header with the notes' count, the
// review's error with "Refresh", the note opened privately with "Return to
// session", the note editor on the held frame and the notes list with its
// marker bars.
//
// Embedded (in the window's inspector column, which scrolls and frames
// it): a bare column with no padding, frame or background. Standalone:
// "Frame notes" and "Done" above the column, padded 20, 332 wide and at
// most 460 high on black at 0.94 with a hairline border; only the list
// scrolls.
//
// Threads: the GUI thread only.
#pragma once

#include "app/widgets/conference/frame_notes_parts.hpp"

class QScrollArea;

namespace qel::app {

class SessionReviewSquareFrameNotesPanelView final : public SessionReviewFrameNotesPanelBase {
  Q_OBJECT

 public:
  static constexpr int kWidth = 332;
  static constexpr int kMaximumHeight = 460;
  static constexpr int kEditorHeight = 84;

  SessionReviewSquareFrameNotesPanelView(SessionReviewIntents intents, ui::Binding<bool> isPresented, bool embedded,
                                         QWidget* parent = nullptr);

  bool isEmbedded() const { return embedded_; }
  // Standalone only: the list's scroll area.
  QScrollArea* listScroller() const { return scroller_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* makeHeader();
  QWidget* makeErrorRow();
  QWidget* makeSelectedSection();
  QWidget* makeEditor();
  QWidget* makeList();

  bool embedded_;
  QScrollArea* scroller_ = nullptr;
};

}  // namespace qel::app
