// qel_play, the headless player, as a program against the local service,
// relay and publisher on 127.0.0.1: ended by --seconds, or by SIGTERM while
// it joins (its decoder probe may still be running then), it disconnects
// and returns from main with every static destructor run. Exit status 0
// says so; in the sanitizer build LeakSanitizer checks the program's end
// and would end it with another status. With --scopes it reports what the
// GPU scopes measured, a line a second.
#include <gtest/gtest.h>

#if defined(QEL_PLAY_PROGRAM) && defined(QEL_PUBLISH_PROGRAM) && defined(QEL_RELAY_PROGRAM) && \
    defined(QEL_SERVICE_PROGRAM)

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/json.hpp"
#include "platform/data/uuid.hpp"
#include "services/automation/automation_test_client.hpp"
#include "services/automation/qel_local_automation.hpp"
#include "support/bench_trace_file.hpp"
#include "support/child_process.hpp"
#include "support/temporary_folder.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// The service, the relay and the publisher for one room "dev".
class PlayProgramRoad {
 public:
  explicit PlayProgramRoad(std::vector<std::string> pictureOptions = {"--codec", "h264"},
                           const std::string& roomService = "loopback://room-service/dev") {
    const auto cert = folder_.path() / "cert";
    if (!qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, cert).empty()) return;
    const auto relayPort = qel::test::freeLoopbackUdpPort();
    const auto relayURL = "https://127.0.0.1:" + std::to_string(relayPort - 1);
    std::ofstream(folder_.path() / "rooms.json")
        << R"({"rooms":[{"key":"dev","name":"Play room","live":true,"stream_codes":["1234"],"relay_room":"dev",)"
        << R"("server_url":")" << roomService << R"(","relay_url":")" << relayURL << R"("}]})";
    const auto tokens = folder_.path() / "relay-tokens";
    service_ = std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_SERVICE_PROGRAM, "--cert", (cert / "relay-cert.pem").string(), "--key",
                                 (cert / "relay-key.pem").string(), "--rooms",
                                 (folder_.path() / "rooms.json").string(), "--port", "0", "--token-file",
                                 tokens.string()},
        folder_.path() / "service");
    if (!qel::test::eventually(
            [&] { return service_->out().contains("listening on ") && std::filesystem::exists(tokens); }, 60s))
      return;
    const auto out = service_->out();
    const auto from = out.find("listening on ") + 13;
    serviceURL_ = out.substr(from, out.find_first_of(",\n", from) - from);
    relay_ = std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_RELAY_PROGRAM, "--cert", (cert / "relay-cert.pem").string(), "--key",
                                 (cert / "relay-key.pem").string(), "--port", std::to_string(relayPort),
                                 "--token-file", tokens.string(), "--publisher-token", "dev=dev-publisher",
                                 "--log-level", "warn"},
        folder_.path() / "relay");
    std::vector<std::string> publish{
        QEL_PUBLISH_PROGRAM, "--relay", relayURL, "--room",    "dev", "--token", "dev-publisher", "--size",
        "320x180",           "--rate",  "30",     "--threads", "1",   "--quiet"};
    publish.insert(publish.end(), pictureOptions.begin(), pictureOptions.end());
    publisher_ = std::make_unique<qel::test::ChildProcess>(publish, folder_.path() / "publish");
  }

  ~PlayProgramRoad() {
    for (auto* child : {publisher_.get(), relay_.get(), service_.get()}) {
      if (!child) continue;
      child->signal(SIGTERM);
      child->wait(20s);
    }
  }

  const std::filesystem::path& dataHome() const { return folder_.path(); }
  bool ready() const { return !serviceURL_.empty() && relay_->started() && publisher_->started(); }
  std::string why() const { return service_ ? service_->err() : "no relay certificate"; }

  std::unique_ptr<qel::test::ChildProcess> play(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{QEL_PLAY_PROGRAM, "--service",     serviceURL_, "--room-key",
                                       "dev",            "--stream-code", "1234",      "--no-audio"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<qel::test::ChildProcess>(arguments, folder_.path() / name);
  }

 private:
  platform::gpu::testing::TemporaryFolder folder_;
  qel::test::TrustAnchorsRestorer anchors_;
  // The programs' data folder is the road's own.
  qel::test::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", folder_.path().string()};
  std::string serviceURL_;
  std::unique_ptr<qel::test::ChildProcess> service_;
  std::unique_ptr<qel::test::ChildProcess> relay_;
  std::unique_ptr<qel::test::ChildProcess> publisher_;
};

TEST(PlayProgramEndToEnd, EndsWithStatusZeroAfterItsSecondsAndOnSigtermWhileJoining) {
  PlayProgramRoad road;
  ASSERT_TRUE(road.ready()) << road.why();
  {
    SCOPED_TRACE("--seconds 2");
    const auto play = road.play("play-seconds", {"--seconds", "2"});
    const auto status = play->wait(180s);
    ASSERT_TRUE(status) << play->out() << play->err();
    EXPECT_EQ(*status, 0) << play->out() << play->err();
    EXPECT_TRUE(play->out().contains("stopping: --seconds")) << play->out();
  }
  {
    SCOPED_TRACE("SIGTERM at the first state");
    const auto play = road.play("play-sigterm", {});
    ASSERT_TRUE(qel::test::eventually([&] { return play->out().contains("state: "); }, 120s)) << play->err();
    play->signal(SIGTERM);
    const auto status = play->wait(180s);
    ASSERT_TRUE(status) << play->out() << play->err();
    EXPECT_EQ(*status, 0) << play->out() << play->err();
    EXPECT_TRUE(play->out().contains("stopping: SIGTERM")) << play->out();
  }
}

TEST(PlayProgramEndToEnd, EndsWithStatusOneAndTheReasonWhenTheConnectionFailsForGood) {
  // A room whose room service this player cannot reach: the join fails and
  // nothing would try again.
  PlayProgramRoad road({"--codec", "h264"}, "wss://127.0.0.1:7880");
  ASSERT_TRUE(road.ready()) << road.why();
  const auto play = road.play("play-failed", {"--seconds", "120"});
  const auto status = play->wait(180s);
  ASSERT_TRUE(status) << play->out() << play->err();
  EXPECT_EQ(*status, 1) << play->out() << play->err();
  EXPECT_TRUE(play->out().contains("stopping: the connection failed: Room service missing: wss://127.0.0.1:7880"))
      << play->out();
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(PlayProgramEndToEnd, TracesABenchRunOnlyForAPlayersConfigurationAndEndsOnOneItCannotRead) {
  PlayProgramRoad road;
  ASSERT_TRUE(road.ready()) << road.why();
  const auto tracePath = road.dataHome() / "traces" / "play.jsonl";
  const auto config = [&](const std::string& name, const std::string& text) {
    std::ofstream(road.dataHome() / name) << text;
    return (road.dataHome() / name).string();
  };
  {
    SCOPED_TRACE("a player's configuration");
    const auto play = road.play(
        "play-traced",
        {"--seconds", "170", "--qel-bench-config",
         config("player.json", R"({"role":"player","run_id":"play-1","trace_path":")" + tracePath.string() + "\"}")});
    // Lines are whole once written; the file is read as a whole only after
    // the program ended.
    EXPECT_TRUE(qel::test::eventually([&] { return fileText(tracePath).contains(R"("event":"diagnostic")"); }, 160s))
        << play->out() << play->err();
    play->signal(SIGTERM);
    const auto status = play->wait(180s);
    ASSERT_TRUE(status) << play->out() << play->err();
    EXPECT_EQ(*status, 0) << play->out() << play->err();
    const auto trace = qel::test::readBenchTraceFile(tracePath);
    EXPECT_EQ(trace.header.value("role", ""), "player");
    EXPECT_EQ(trace.header.value("runId", ""), "play-1");
    const auto events = trace.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "configured");
    EXPECT_EQ(events[1], "connect_started");
    const auto diagnostic = std::ranges::find(events, "diagnostic");
    ASSERT_NE(diagnostic, events.end());
    const auto& sample = trace.samples[static_cast<std::size_t>(diagnostic - events.begin())];
    for (const char* section : {"player", "transport", "latency", "selected", "diagnosticReport"})
      EXPECT_TRUE(sample.value(section, platform::Json()).is_object()) << section;
    EXPECT_FALSE(sample.contains("streamer"));
  }
  std::filesystem::remove_all(tracePath.parent_path());
  struct Run {
    const char* name;
    std::string configuration;
    int status;
  };
  const std::vector<Run> runs{
      {"the streamer's configuration", R"({"role":"streamer","trace_path":")" + tracePath.string() + "\"}", 0},
      {"not JSON", "{\"role\":", 2},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const auto play =
        road.play("play-untraced", {"--seconds", "2", "--qel-bench-config", config("other.json", run.configuration)});
    const auto status = play->wait(180s);
    ASSERT_TRUE(status) << play->out() << play->err();
    EXPECT_EQ(*status, run.status) << play->out() << play->err();
    EXPECT_FALSE(std::filesystem::exists(tracePath.parent_path()));
    if (run.status == 2) {
      const auto err = play->err();
      EXPECT_TRUE(err.starts_with("[QELBench] Failed to load config: ")) << err;
      EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    }
  }
}

// The discovery file of the instance with this process id, in the user's
// automation folder.
std::optional<platform::Json> discoveryOf(pid_t pid) {
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(services::QELLocalAutomation::standardDirectory(), ignored)) {
    if (entry.path().extension() != ".json" || entry.path().filename().string().contains("-viewer-")) continue;
    std::ifstream file(entry.path());
    const auto parsed = platform::parseJson(std::string((std::istreambuf_iterator<char>(file)), {}));
    if (parsed && parsed->is_object() && parsed->value("pid", -1) == pid) return *parsed;
  }
  return std::nullopt;
}

TEST(PlayProgramEndToEnd, AToolDrivesThePlayerOverTheAutomationSocket) {
  PlayProgramRoad road;
  ASSERT_TRUE(road.ready()) << road.why();
  const auto play = road.play("play-automation", {"--qel-automation-control"});
  std::optional<platform::Json> discovery;
  ASSERT_TRUE(qel::test::eventually([&] { return (discovery = discoveryOf(play->pid())).has_value(); }, 120s))
      << play->out() << play->err();
  const auto socketPath = (*discovery)["socketPath"].get<std::string>();
  const auto discoveryPath = std::filesystem::path(socketPath).replace_extension(".json");
  std::string everyReply;
  const auto ask = [&](std::string_view method, platform::Json arguments = platform::Json::object()) {
    const auto request = platform::dumpJson(platform::Json{{"schemaVersion", 1},
                                                           {"id", platform::Uuid::generate().lowercaseString()},
                                                           {"instanceID", (*discovery)["instanceID"]},
                                                           {"method", method},
                                                           {"arguments", std::move(arguments)}});
    const auto reply = services::testing::exchange(socketPath, *request + "\n");
    EXPECT_TRUE(reply && reply->ends_with("\n")) << method;
    everyReply += reply.value_or("");
    const auto parsed = platform::parseJson(reply.value_or("").substr(0, reply.value_or("\n").size() - 1));
    EXPECT_TRUE(parsed && (*parsed)["ok"] == true) << method << ": " << reply.value_or("no reply");
    return parsed ? (*parsed)["result"] : platform::Json();
  };
  const auto snapshotState = [&] { return ask("snapshot")["connectionState"]; };
  const auto jobStatus = [&](const platform::Json& accepted) {
    // Held here: a range over a member of a temporary would outlive it.
    const auto snapshot = ask("snapshot");
    for (const auto& job : snapshot["jobs"])
      if (job["id"] == accepted["jobID"]) return job["status"].get<std::string>();
    return std::string("missing");
  };
  // The program joins by itself: leave, set the session again, and start.
  const auto stopped = ask("command", {{"action", "stop"}});
  ASSERT_TRUE(qel::test::eventually([&] { return jobStatus(stopped) == "completed"; }, 30s));
  const auto configured =
      ask("command", {{"action", "configure"}, {"configuration", {{"roomKey", "dev"}, {"streamCode", "1234"}}}});
  ASSERT_TRUE(qel::test::eventually([&] { return jobStatus(configured) == "completed"; }, 30s));
  const auto started = ask("command", {{"action", "start"}});
  EXPECT_TRUE(qel::test::eventually([&] { return snapshotState() == "connected"; }, 60s)) << play->out();
  EXPECT_TRUE(qel::test::eventually([&] { return jobStatus(started) == "completed"; }, 30s));
  const auto events = ask("events");
  EXPECT_FALSE(events["events"].empty());
  ask("command", {{"action", "stop"}});
  EXPECT_FALSE(everyReply.contains("\"dev\"")) << "the room key is in no reply";
  EXPECT_FALSE(everyReply.contains("1234\""));

  play->signal(SIGTERM);
  const auto status = play->wait(180s);
  ASSERT_TRUE(status) << play->out() << play->err();
  EXPECT_EQ(*status, 0) << play->err();
  EXPECT_FALSE(std::filesystem::exists(socketPath));
  EXPECT_FALSE(std::filesystem::exists(discoveryPath));
}

// The "scopes:" lines of an output, in order.
std::vector<std::string> scopeLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    if (line.starts_with("scopes:")) lines.push_back(line);
  }
  return lines;
}

// Whether some file below `folder` holds `text`: the defaults store keeps
// its keys as plain text.
bool anyFileHolds(const std::filesystem::path& folder, std::string_view text) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

// Where the scope lines show the light: the first measured line, the first
// and last with a peak, and how many lines followed the last peak.
struct ScopeLight {
  std::optional<std::size_t> firstMeasured, firstPeak, lastPeak;
  std::size_t afterPeak = 0;
};

ScopeLight scopeLight(const std::vector<std::string>& lines) {
  ScopeLight light;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    int minimum = 0, maximum = 0;
    if (!light.firstMeasured && std::sscanf(lines[index].c_str(), "scopes: luma %d–%d", &minimum, &maximum) == 2) {
      light.firstMeasured = index;
    }
    if (lines[index].contains(" · peak ")) {
      if (!light.firstPeak) light.firstPeak = index;
      light.lastPeak = index;
      light.afterPeak = 0;
    } else if (light.lastPeak) {
      ++light.afterPeak;
    }
  }
  return light;
}

TEST(PlayProgramEndToEnd, ScopesReportThePatternsLevelsAndItsLightUntilTheSwitchToSDR) {
  // The publisher starts with the road; the switch comes late enough for a
  // player that took long to join (on a loaded machine) to see the PQ part.
  PlayProgramRoad road({"--codec", "hevc", "--transfer", "pq", "--bit-depth", "10", "--at", "20:transfer=sdr"});
  ASSERT_TRUE(road.ready()) << road.why();
  // The player runs until it has reported two seconds of the SDR part after
  // the switch (a line a second), then is stopped as a person would.
  const auto play = road.play("play-scopes", {"--scopes", "waveform,vectorscope,cie,histogram", "--seconds", "170"});
  EXPECT_TRUE(qel::test::eventually([&] { return scopeLight(scopeLines(play->out())).afterPeak >= 2; }, 160s))
      << play->out();
  play->signal(SIGTERM);
  const auto status = play->wait(180s);
  ASSERT_TRUE(status) << play->out() << play->err();
  EXPECT_EQ(*status, 0) << play->out() << play->err();

  const auto lines = scopeLines(play->out());
  ASSERT_FALSE(lines.empty()) << play->out();
  for (const auto& line : lines) {
    int minimum = 0, maximum = 0;
    if (std::sscanf(line.c_str(), "scopes: luma %d–%d", &minimum, &maximum) == 2) {
      // 10-bit codes reaching the pattern's black (64) and white (940);
      // its patches and the coding's ringing go past them.
      EXPECT_LE(minimum, 64) << line;
      EXPECT_GE(maximum, 940) << line;
      EXPECT_LE(maximum, 1023) << line;
    } else {
      EXPECT_TRUE(line == "scopes: waiting" || line == "scopes: no trace") << line;
    }
  }
  // The light is measured within two seconds of the first measured line: the
  // PQ part carries its light, the SDR part after the switch none.
  const auto light = scopeLight(lines);
  ASSERT_TRUE(light.firstPeak.has_value()) << play->out();
  ASSERT_TRUE(light.firstMeasured.has_value()) << play->out();
  EXPECT_LE(*light.firstPeak - *light.firstMeasured, 2u) << play->out();
  EXPECT_GE(light.afterPeak, 2u) << play->out();
  EXPECT_FALSE(anyFileHolds(road.dataHome(), "player.scopes.")) << "the stored layout was written";
}

}  // namespace
}  // namespace qel::app

#endif
