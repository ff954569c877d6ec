// Where the chat's review notes are saved: the program asks the user for a
// file with the toolkit's save dialog and writes the bytes there; tests give
// a saver of their own. What the save reports is ignored, as the panel
// reports nothing of its own.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QString>
#include <cstdint>
#include <functional>
#include <vector>

class QWidget;

namespace qel::app {

// `suggestedName` carries the extension ("editorial-review-notes.csv").
using ChatExportSaver =
    std::function<void(QWidget& parent, const std::vector<std::uint8_t>& data, const QString& suggestedName)>;

// The save dialog, then the file written whole (replaced when it exists).
ChatExportSaver dialogChatExportSaver();

}  // namespace qel::app
