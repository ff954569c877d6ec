// The frame-notes panel: the square panel (the player's, embedded in its
// inspector column or standing alone) or, for a host that sets the touch
// style (session_review_style.hpp), the touch card, centred at the width
// sessionReviewPanelWidth gives for this view's width. The flag is read on
// each snapshot and the presentation swapped when it changes.
//
// The panel keeps nothing of the review: it shows the latest snapshot and
// asks through SessionReviewIntents; closing it ("Done", the card's close
// button) only sets the host's binding, so the opened note and the draft
// stay as they are.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>

#include "app/conference/session_review_intents.hpp"
#include "app/conference/session_review_view_state.hpp"
#include "ui/core/binding.hpp"

namespace qel::app {

class SessionReviewFrameNotesPanelBase;

class SessionReviewFrameNotesPanelView final : public QWidget {
  Q_OBJECT

 public:
  SessionReviewFrameNotesPanelView(SessionReviewIntents intents, ui::Binding<bool> isPresented, bool embedded,
                                   QWidget* parent = nullptr);

  void apply(const SessionReviewViewState& review);
  bool isTouch() const { return touch_; }
  SessionReviewFrameNotesPanelBase& panel() const { return *panel_; }

  // Embedded, the host lays the view out by the panel's own size.
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return embedded_ && !touch_; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  void place();

  SessionReviewIntents intents_;
  ui::Binding<bool> isPresented_;
  bool embedded_;
  bool touch_ = false;
  SessionReviewViewState review_;
  SessionReviewFrameNotesPanelBase* panel_ = nullptr;
};

}  // namespace qel::app
