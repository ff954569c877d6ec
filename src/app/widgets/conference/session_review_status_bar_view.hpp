// The session review status bar at the top of the stage: what the stage
// shows (the room's shared frame or a saved frame only this participant
// sees), the frame's media time, who holds it or which note it is, progress
// while its still or note loads, and the commands that go with it (draw,
// resume live, return to session, frame notes); under it, the review's
// error with "Refresh".
//
// SessionReviewStatusBarView picks the square bar (the player's) or the
// touch bar by the sessionReviewTouchStyle flag (session_review_style.hpp)
// and swaps them when the flag changes. Both bars show the content of
// SessionReviewStatusBarContent and ask through SessionReviewIntents; the
// frame-notes button inverts its binding. Every text is plain: the holder's
// name, note titles and the service's messages come from others.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <optional>

#include "app/conference/session_review_intents.hpp"
#include "app/conference/session_review_status_bar_content.hpp"
#include "app/conference/session_review_view_state.hpp"
#include "ui/core/binding.hpp"

class QAbstractButton;
class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace qel::app {

// What both presentations have: two rows, each widget in its place, shown
// or hidden by the content.
class SessionReviewBarRows : public QWidget {
  Q_OBJECT

 public:
  // Shows `content`; a row or item it leaves out is hidden.
  virtual void apply(const SessionReviewStatusBarContent& content);

  QWidget& frameRow() const { return *frameRow_; }
  QWidget& errorRow() const { return *errorRow_; }
  QLabel& statusLabel() const { return *statusLabel_; }
  QLabel& mediaTimeLabel() const { return *mediaTime_; }
  QLabel& stillLabel() const { return *stillLabel_; }
  QLabel& detailLabel() const { return *detail_; }
  QProgressBar& progress() const { return *progress_; }
  QAbstractButton& returnButton() const { return *return_; }
  QAbstractButton& drawButton() const { return *draw_; }
  QAbstractButton& resumeButton() const { return *resume_; }
  QAbstractButton& frameNotesButton() const { return *frameNotes_; }
  QLabel& errorLabel() const { return *errorMessage_; }
  QAbstractButton& refreshButton() const { return *refresh_; }
  const SessionReviewStatusBarContent& content() const { return content_; }

 protected:
  SessionReviewBarRows(SessionReviewIntents intents, ui::Binding<bool> showFrameNotes, QWidget* parent);
  // Connects the buttons made by the presentation to the intents.
  void connectButtons();
  void resizeEvent(QResizeEvent* event) override;
  // The presentation's own look of the items whose style follows content.
  virtual void style(const SessionReviewFrameRowContent&) {}
  void elide();

  SessionReviewIntents intents_;
  ui::Binding<bool> showFrameNotes_;
  SessionReviewStatusBarContent content_;
  QVBoxLayout* column_;
  QWidget* frameRow_ = nullptr;
  QWidget* errorRow_ = nullptr;
  QWidget* statusMark_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* mediaTime_ = nullptr;
  QLabel* stillLabel_ = nullptr;
  QLabel* detail_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QAbstractButton* return_ = nullptr;
  QAbstractButton* draw_ = nullptr;
  QAbstractButton* resume_ = nullptr;
  QAbstractButton* frameNotes_ = nullptr;
  QLabel* frameNotesBadge_ = nullptr;
  QLabel* errorMessage_ = nullptr;
  QAbstractButton* refresh_ = nullptr;
  QString detailText_;
  QString errorText_;
};

// The player's bar: a 40-point strip with flat text buttons
// (ReviewBarTextButton) and a square status mark, amber for a saved frame.
class SessionReviewSquareStatusBarView final : public SessionReviewBarRows {
  Q_OBJECT

 public:
  static constexpr int kRowHeight = 40;

  SessionReviewSquareStatusBarView(SessionReviewIntents intents, ui::Binding<bool> showFrameNotes,
                                   QWidget* parent = nullptr);

 protected:
  void style(const SessionReviewFrameRowContent& row) override;
};

// The touch bar: padded dark boxes, a pill status, an icon-only draw
// button, boxed return and frame-notes buttons with a count badge, and a
// red-bordered error box.
class SessionReviewTouchStatusBarView final : public SessionReviewBarRows {
  Q_OBJECT

 public:
  SessionReviewTouchStatusBarView(SessionReviewIntents intents, ui::Binding<bool> showFrameNotes,
                                  QWidget* parent = nullptr);

 protected:
  void style(const SessionReviewFrameRowContent& row) override;
};

class SessionReviewStatusBarView final : public QWidget {
  Q_OBJECT

 public:
  SessionReviewStatusBarView(SessionReviewIntents intents, ui::Binding<bool> showFrameNotes, QWidget* parent = nullptr);

  // The latest review snapshot; also picks the presentation again.
  void apply(const SessionReviewViewState& review);
  bool isTouch() const { return touch_; }
  SessionReviewBarRows& bar() const { return *bar_; }

 private:
  void rebuild();
  void refresh();

  SessionReviewIntents intents_;
  ui::Binding<bool> showFrameNotes_;
  SessionReviewViewState review_;
  bool touch_ = false;
  SessionReviewBarRows* bar_ = nullptr;
};

}  // namespace qel::app
