/*
 * Checks a report address in strict mode and hands it to the given opener; an empty opener yields
 * false here, where calling it would throw.
 */
#include "app/widgets/conference/chat_report_opener.hpp"

#include <QtGui/QDesktopServices>

namespace qel::app {

ChatUrlOpener desktopChatUrlOpener() {
  return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

bool openChatReport(const std::string& mailURL, const ChatUrlOpener& opener) {
  const QUrl url(QString::fromStdString(mailURL), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != "mailto" || !opener) return false;
  return opener(url);
}

}  // namespace qel::app
