/*
 * Shows one of three results, chosen once in the constructor: an error, a success without a
 * release, or a success with one. The release page is kept as text and becomes a URL only on a
 * click, when openReleasePage() checks it and hands it to the opener before the dialog is
 * accepted.
 */
#include "app/widgets/update_result_dialog.hpp"
#include "ui/kit/qt_text.hpp"

#include <utility>

#include <QtGui/QDesktopServices>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace qel::app {

namespace {

QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // Feed texts are the feed's: never markup, never links.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

void openInBrowser(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace

// An empty openURL is replaced by the desktop's browser, so openURL_ always has something to call;
// calling an empty std::function would throw.
UpdateResultDialog::UpdateResultDialog(const services::UpdateCheckOutcome& outcome, QWidget* parent, OpenURL openURL)
    : QDialog(parent), openURL_(openURL ? std::move(openURL) : OpenURL(openInBrowser)) {
  setWindowTitle(QStringLiteral("QEL Player"));
  headline_ = plainLabel(this);
  detail_ = plainLabel(this);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Close carries the reject role, so its click arrives as rejected().
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // The outer test tells whether the check worked, the inner one whether it found a release. The
  // order matters: the inner value can be read only once the outer one is known to exist.
  if (!outcome) {
    headline_->setText(QStringLiteral("Update check failed"));
    detail_->setText(ui::qtText(outcome.error().description()));
  } else if (!outcome->has_value()) {
    headline_->setText(QStringLiteral("QEL Player is up to date"));
  } else {
    const auto& update = **outcome;
    releasePage_ = ui::qtText(update.releasePage);
    headline_->setText(QStringLiteral("QEL Player %1 is available").arg(ui::qtText(update.version)));
    QString detail = releasePage_;
    // The blank line belongs to the notes, so a release without notes shows the page alone.
    if (!update.notes.empty()) detail += QStringLiteral("\n\n") + ui::qtText(update.notes);
    detail_->setText(detail);
    openButton_ = buttons->addButton(QStringLiteral("Open release page"), QDialogButtonBox::AcceptRole);
    connect(openButton_, &QPushButton::clicked, this, [this] {
      openReleasePage();
      accept();
    });
  }
  // An empty label would still take up room in the layout.
  detail_->setVisible(!detail_->text().isEmpty());

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(headline_);
  layout->addWidget(detail_);
  layout->addWidget(buttons);
}

QString UpdateResultDialog::headline() const { return headline_->text(); }
QString UpdateResultDialog::detail() const { return detail_->text(); }

void UpdateResultDialog::openReleasePage() {
  // The feed client accepted only https pages; checked again here, where
  // the page leaves the program.
  const QUrl url(releasePage_, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) return;
  if (!services::isHttpsURL(releasePage_.toStdString())) return;
  openURL_(url);
}

}  // namespace qel::app
