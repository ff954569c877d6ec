// The frame-notes panel for hosts that set the touch style: a floating
// dark card (at most 420 high, a hairline border and a soft shadow) with
// its own 44-point close button and sections parted by dividers. It shows
// what the square panel shows under the same rules, with its own wording
// and order (the error after the opened note), author names masked and the
// opened note's stroke count. Only the notes list scrolls. The card's width
// is its container's business (sessionReviewPanelWidth).
//
// Threads: the GUI thread only.
#pragma once

#include "app/widgets/conference/frame_notes_parts.hpp"

class QScrollArea;

namespace qel::app {

class SessionReviewTouchFrameNotesPanelView final : public SessionReviewFrameNotesPanelBase {
  Q_OBJECT

 public:
  static constexpr int kMaximumHeight = 420;
  static constexpr int kEditorHeight = 64;

  SessionReviewTouchFrameNotesPanelView(SessionReviewIntents intents, ui::Binding<bool> isPresented,
                                        QWidget* parent = nullptr);

  QLabel& countBadge() const { return *count_; }
  QScrollArea& listScroller() const { return *scroller_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* makeHeader();
  QWidget* makeSelectedSection();
  QWidget* makeErrorRow();
  QWidget* makeEditor();
  QWidget* makeList();

  QScrollArea* scroller_ = nullptr;
};

}  // namespace qel::app
