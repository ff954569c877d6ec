// Stand-in for the session review status bar until the review's views
// arrive: the same constructor, a one-line bar that shows the review's
// state as plain text and a "Frame notes" button bound to the notes panel.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <string>

#include "ui/core/binding.hpp"

class QLabel;
class QAbstractButton;

namespace qel::conference {
class SessionReviewController;
}

namespace qel::app {

class SessionReviewStatusBarView final : public QWidget {
  Q_OBJECT

 public:
  // `controller` is held only for the real bar to come (never read here).
  SessionReviewStatusBarView(conference::SessionReviewController* controller, ui::Binding<bool> showFrameNotes,
                             QWidget* parent = nullptr);

  // Plain text, cut to the bar.
  void setMessage(const std::string& message);
  QLabel& message() const { return *message_; }
  QAbstractButton& frameNotesButton() const { return *notes_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();

  QString fullMessage_;
  conference::SessionReviewController* controller_;
  ui::Binding<bool> showFrameNotes_;
  QLabel* message_;
  QAbstractButton* notes_;
};

}  // namespace qel::app
