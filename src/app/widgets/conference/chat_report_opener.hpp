// Hands a composed report (ChatReport::mailURL) to the user's mail
// application. The player offers no report action, so nothing calls it yet;
// a host that does passes the desktop's opener, tests a recording one.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QUrl>
#include <functional>
#include <string>

namespace qel::app {

using ChatUrlOpener = std::function<bool(const QUrl&)>;

// QDesktopServices::openUrl.
ChatUrlOpener desktopChatUrlOpener();

// Opens `mailURL` only when it is a well-formed "mailto" address: the text is
// composed from peer data, and no other scheme may reach the desktop's
// opener. False when refused or when the opener fails.
bool openChatReport(const std::string& mailURL, const ChatUrlOpener& opener);

}  // namespace qel::app
