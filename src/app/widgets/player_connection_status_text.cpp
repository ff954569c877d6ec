/*
 * Chooses the header's status line from the connection state and shortens a failure's reason by
 * whole grapheme clusters.
 */
#include "app/widgets/player_connection_status_text.hpp"

#include <QtCore/QString>
#include <QtCore/QTextBoundaryFinder>

#include "app/window/player_content_rules.hpp"

namespace qel::app {

std::string leadingGraphemes(const std::string& text, int count) {
  const QString whole = QString::fromStdString(text);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, whole);
  qsizetype end = 0;
  for (int taken = 0; taken < count; ++taken) {
    const qsizetype next = finder.toNextBoundary();
    // The finder returns -1 past the end, so a shorter text comes back whole: "abc" with 20 stops
    // with `end` at 3.
    if (next < 0) break;
    end = next;
  }
  return whole.left(end).toStdString();
}

std::string connectionStatusText(const PlayerUiState& state) {
  if (state.connectionState.kind() == core::ConnectionState::Kind::failed) {
    return "Failed: " + leadingGraphemes(state.connectionState.reason(), kFailureMessageCharacters);
  }
  return stageStatus(state).text;
}

}  // namespace qel::app
