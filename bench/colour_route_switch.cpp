// The colour route switch between the real programs: the road of
// scripts/play --colour (room service, service, relay, publisher) in a
// network namespace of its own with nothing but loopback, and qel_play
// joining it (tests/support/netns/colour_play_road.hpp). Once the player
// plays on the direct path, one nftables rule cuts it; a while after the
// pictures came back the rule goes again.
//
// Measured, three sessions each on a fresh road, from the cut: the switch,
// when the player's log says its direct receiver stopped (the switch to the
// warm relay stops it; the line's wall-clock time against the cut's, to the
// millisecond), and, told beside it, when the player's statistics line (one
// a second) first named the route "QUIC RELAY" and when pictures came on the
// relay. After the rule is gone the player is watched for longer than its
// P2P window.
//
// The limits the player's rules give:
// - to the relay: the stall rule's 3.0 s (a keyframe request a second after
//   the last decoded direct picture, the switch two seconds after that) plus
//   one second, the period of the statistics loop that runs the rule while
//   the relay brings no pictures: 4.0 s;
// - back to direct: none. The relay route is final for a colour session;
//   the direct path is not tried again after the switch, so the P2P window
//   (5 s) is what the player is watched for, and no time is measured.
//
// Ends with:
//   ratio colour-route-switch-to-relay: <4.0 s ÷ median switch> (goal >= 1)
//   ratio colour-route-switch-to-direct: not measured: <why>
// and with "not measured: <reason>" for both where the road cannot be
// built (root, ip and nft are needed).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/netns/colour_play_road.hpp"
#include "support/netns/play_statistics_lines.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::test_support::ColourPlayRoad;
using qel::test_support::PlayStatisticsLine;
using qel::test_support::PlayStatisticsWatch;

constexpr int kSessions = 3;
constexpr double kSwitchToRelayLimitSeconds = 4.0;
constexpr auto kP2PWindow = 5s;
// A bound on each wait, not a timing.
constexpr auto kBound = 120s;

double secondsOf(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The wall-clock time of the first log line at or after `from` that holds
// `text` ("[YYYY-mm-dd HH:MM:SS.mmm] ..." in local time).
std::optional<std::chrono::system_clock::time_point> loggedAt(const std::string& log, const std::string& text,
                                                              std::chrono::system_clock::time_point from) {
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    const auto start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    std::tm fields{};
    int milliseconds = 0;
    if (std::sscanf(log.c_str() + start, "[%d-%d-%d %d:%d:%d.%d]", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                    &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &milliseconds) != 7)
      continue;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    fields.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&fields)) +
                      std::chrono::milliseconds(milliseconds);
    if (when >= from - 1ms) return when;
  }
  return std::nullopt;
}

struct Session {
  double switchSeconds = 0;
  double shownSeconds = 0;
  double picturesSeconds = 0;
  bool stayedOnRelay = false;
};

std::optional<Session> measureSession(int number, std::string& failure) {
  ColourPlayRoad road({QEL_ROOM_PROGRAM, QEL_SERVICE_PROGRAM, QEL_RELAY_PROGRAM, QEL_PUBLISH_PROGRAM,
                       QEL_PLAY_PROGRAM});
  if (!road.ready()) {
    failure = "the road did not start: " + road.why();
    return std::nullopt;
  }
  const auto play = road.play("play", 600);
  PlayStatisticsWatch watch(*play);
  const auto& lines = watch.statistics();
  const auto waitFor = [&](auto done) {
    return qel::test::eventually(
        [&] {
          watch.update();
          return done();
        },
        kBound);
  };
  const auto pictureOn = [](const PlayStatisticsLine& line, const char* route) {
    return line.route == route && line.playing && line.fps > 0;
  };
  const auto firstFrom = [&](std::size_t from, auto match) -> std::optional<std::size_t> {
    for (std::size_t index = from; index < lines.size(); ++index) {
      if (match(lines[index])) return index;
    }
    return std::nullopt;
  };

  if (!waitFor([&] {
        return lines.size() >= 3 &&
               std::all_of(lines.end() - 3, lines.end(), [&](const auto& line) { return pictureOn(line, "P2P"); });
      })) {
    failure = "the player did not play on the direct path: " + play->out();
    return std::nullopt;
  }
  const std::size_t beforeCut = lines.size();
  const auto cutAt = Clock::now();
  const auto cutAtWall = std::chrono::system_clock::now();
  if (!road.cutDirectPath()) {
    failure = "the nftables rule was refused";
    return std::nullopt;
  }
  const auto onRelay = [](const PlayStatisticsLine& line) { return line.route == "QUIC RELAY"; };
  if (!waitFor([&] { return firstFrom(beforeCut, onRelay).has_value(); })) {
    failure = "the player did not switch to the relay: " + play->out();
    return std::nullopt;
  }
  const std::size_t switched = *firstFrom(beforeCut, onRelay);
  const auto picturesOnRelay = [&](const PlayStatisticsLine& line) { return pictureOn(line, "QUIC RELAY"); };
  if (!waitFor([&] { return firstFrom(switched, picturesOnRelay).has_value(); })) {
    failure = "no pictures came on the relay: " + play->out();
    return std::nullopt;
  }
  const auto stopped = loggedAt(play->err(), "[HybridStreamReceiver] [info] Hybrid receiver stopped", cutAtWall);
  if (!stopped) {
    failure = "the player's log tells no switch: " + play->err();
    return std::nullopt;
  }
  Session session;
  session.switchSeconds = std::chrono::duration<double>(*stopped - cutAtWall).count();
  session.shownSeconds = secondsOf(lines[switched].seen - cutAt);
  session.picturesSeconds = secondsOf(lines[*firstFrom(switched, picturesOnRelay)].seen - cutAt);

  const std::size_t beforeRestore = lines.size();
  const auto restoredAt = Clock::now();
  road.restoreDirectPath();
  waitFor([&] { return !lines.empty() && lines.back().seen - restoredAt > kP2PWindow + 1s; });
  session.stayedOnRelay = lines.size() > beforeRestore && std::all_of(lines.begin() + static_cast<std::ptrdiff_t>(beforeRestore),
                                                                      lines.end(), onRelay);
  std::printf("session %d: switch to the relay %.2f s after the cut (shown in the statistics after %.2f s), "
              "pictures on it after %.2f s; after the direct path came back: %s\n",
              number, session.switchSeconds, session.shownSeconds, session.picturesSeconds,
              session.stayedOnRelay ? "still the relay" : "left the relay");
  std::fflush(stdout);
  play->signal(SIGTERM);
  play->wait(60s);
  return session;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main() {
  if (const auto reason = ColourPlayRoad::unavailable()) {
    std::printf("ratio colour-route-switch-to-relay: not measured: %s\n", reason->c_str());
    std::printf("ratio colour-route-switch-to-direct: not measured: %s\n", reason->c_str());
    return 0;
  }
  std::vector<double> switches;
  std::vector<double> pictures;
  bool everStayed = true;
  for (int number = 1; number <= kSessions; ++number) {
    std::string failure;
    const auto session = measureSession(number, failure);
    if (!session) {
      std::printf("session %d: %s\n", number, failure.c_str());
      std::printf("ratio colour-route-switch-to-relay: not measured: session %d failed\n", number);
      std::printf("ratio colour-route-switch-to-direct: not measured: session %d failed\n", number);
      return 1;
    }
    switches.push_back(session->switchSeconds);
    pictures.push_back(session->picturesSeconds);
    everStayed = everStayed && session->stayedOnRelay;
  }
  const double switchMedian = median(switches);
  std::printf("median: switch to the relay %.2f s (limit %.1f s), pictures on it %.2f s\n", switchMedian,
              kSwitchToRelayLimitSeconds, median(pictures));
  std::printf("ratio colour-route-switch-to-relay: %.2f (goal >= 1)\n", kSwitchToRelayLimitSeconds / switchMedian);
  std::printf("ratio colour-route-switch-to-direct: not measured: the relay route is final for a colour session%s\n",
              everStayed ? " (every session kept the relay for its P2P window after the direct path came back)"
                         : "; a session left the relay after the direct path came back");
  return 0;
}
