// The outcome of a check the viewer asked for, in a small window of its own:
// "QEL Player <version> is available" with the release page and the notes
// as plain text and an "Open release page" button, "QEL Player is up to
// date", or "Update check failed" with the reason. Nothing in it is ever
// read as markup, and only an https page is ever opened (in the desktop's
// browser); nothing is downloaded.
//
// Threads: the GUI thread.
#pragma once

#include <functional>

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtWidgets/QDialog>

#include "services/update_feed_client.hpp"

class QLabel;
class QPushButton;

namespace qel::app {

class UpdateResultDialog final : public QDialog {
 public:
  using OpenURL = std::function<void(const QUrl&)>;

  // `openURL` (default: the desktop's browser) is only ever given https URLs.
  explicit UpdateResultDialog(const services::UpdateCheckOutcome& outcome, QWidget* parent = nullptr,
                              OpenURL openURL = {});

  QString headline() const;
  QString detail() const;
  // Present only when a release is available.
  QPushButton* openReleasePageButton() const { return openButton_; }

 private:
  void openReleasePage();

  QLabel* headline_ = nullptr;
  QLabel* detail_ = nullptr;
  QPushButton* openButton_ = nullptr;
  QString releasePage_;
  OpenURL openURL_;
};

}  // namespace qel::app
