// What the end-to-end checks read from the relay program's log: the room's
// subscriber count, from its newest line about a subscriber joining or
// leaving (logged at info).
#pragma once

#include <optional>
#include <regex>
#include <string>

namespace qel::app {

// Nothing before the first such line.
inline std::optional<int> relayLogSubscriberCount(const std::string& log) {
  static const std::regex line(R"(room dev: subscriber (?:joined|left) \(([0-9]+) subscribers)");
  std::optional<int> count;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    count = std::stoi((*it)[1].str());
  return count;
}

}  // namespace qel::app
