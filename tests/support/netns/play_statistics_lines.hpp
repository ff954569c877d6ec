// qel_play's output as a test watches it: each statistics line with when
// the watcher first saw it (the program prints one a second and flushes
// it), the connection state lines, and the reconnect reasons of the
// playback summary the program logs at info (at its first second and every
// ten seconds after).
//
// Thread note: one thread owns a watcher; update() reads the program's
// output file again.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace qel::test_support {

struct PlayStatisticsLine {
  std::chrono::steady_clock::time_point seen;
  bool playing = false;
  std::uint64_t presented = 0;
  std::uint64_t fps = 0;
  std::string timecode;
  std::string route;
  std::string text;
};

// The field `name=` of a statistics line up to the next blank (or the
// closing quote of a quoted value); empty when absent.
inline std::string playStatisticsField(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  auto from = at + name.size() + 2;
  if (from < line.size() && line[from] == '"') {
    ++from;
    return line.substr(from, line.find('"', from) - from);
  }
  return line.substr(from, line.find(' ', from) - from);
}

inline std::optional<PlayStatisticsLine> parsePlayStatisticsLine(const std::string& text) {
  if (!text.starts_with("stats: ")) return std::nullopt;
  PlayStatisticsLine line;
  line.text = text;
  line.playing = playStatisticsField(text, "playing") == "yes";
  line.presented = std::strtoull(playStatisticsField(text, "presented").c_str(), nullptr, 10);
  line.fps = std::strtoull(playStatisticsField(text, "fps").c_str(), nullptr, 10);
  line.timecode = playStatisticsField(text, "timecode");
  line.route = playStatisticsField(text, "route");
  return line;
}

class PlayStatisticsWatch {
 public:
  explicit PlayStatisticsWatch(const qel::test::ChildProcess& play) : play_(play) {}

  // Reads what the program printed since the last call; new statistics
  // lines are stamped now.
  void update() {
    const auto now = std::chrono::steady_clock::now();
    const auto out = play_.out();
    std::istringstream stream(out);
    std::size_t index = 0;
    for (std::string text; std::getline(stream, text); ++index) {
      // A line still being written has no end yet.
      if (stream.eof()) break;
      if (index < lineCount_) continue;
      ++lineCount_;
      if (auto line = parsePlayStatisticsLine(text)) {
        line->seen = now;
        statistics_.push_back(std::move(*line));
      } else if (text.starts_with("state: ")) {
        states_.push_back(text.substr(7));
      }
    }
  }

  const std::vector<PlayStatisticsLine>& statistics() const { return statistics_; }
  const std::vector<std::string>& states() const { return states_; }

  // The reconnect reasons of the last playback summary the program logged
  // ("none", or "<reason> <count>" entries), or nothing before the first.
  std::optional<std::string> reconnectReasons() const {
    static const std::string kLabel = "Reconnect reasons \u00b7 ";
    const auto err = play_.err();
    const auto at = err.rfind(kLabel);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + kLabel.size();
    const auto end = err.find_first_of("|\n", from);
    auto reasons = err.substr(from, end == std::string::npos ? std::string::npos : end - from);
    while (!reasons.empty() && reasons.back() == ' ') reasons.pop_back();
    return reasons;
  }

  // How many summaries the program has logged.
  std::size_t summaries() const {
    const auto err = play_.err();
    std::size_t count = 0;
    for (auto at = err.find("Reconnect reasons \u00b7 "); at != std::string::npos;
         at = err.find("Reconnect reasons \u00b7 ", at + 1))
      ++count;
    return count;
  }

 private:
  const qel::test::ChildProcess& play_;
  std::size_t lineCount_ = 0;
  std::vector<PlayStatisticsLine> statistics_;
  std::vector<std::string> states_;
};

}  // namespace qel::test_support
