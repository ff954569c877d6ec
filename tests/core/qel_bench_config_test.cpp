/*
 * Follows a bench configuration from finding its path, through decoding the JSON, to deciding
 * whether the file applies to this end of the stream. configurationPath() picks between the
 * command line and the environment, fromJson() decodes strictly, and load() and loadChecked() add
 * file access, the role check and a line on stderr. load() folds every reason for having no
 * configuration into nullopt, while loadChecked() keeps a failure apart from a file meant for the
 * other role.
 */
#include "core/qel_bench_config.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "support/temporary_folder.hpp"

namespace qel::core {
namespace {

TEST(QELBenchConfigTest, TheSwitchWinsOverTheEnvironmentOnlyWhenItNamesAPath) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> variable;
    std::optional<std::string> path;
  };
  // Only the first switch is considered. If its value is blank or missing, the search moves to the
  // environment and not to a later switch. Values from either place are trimmed, so "
  // /spaced.json\n" gives "/spaced.json", and a blank variable counts as none.
  const std::vector<Case> cases{
      {"switch and variable", {"qel", "--qel-bench-config", "/a.json"}, "/env.json", "/a.json"},
      {"switch last", {"qel", "--qel-bench-config"}, "/env.json", "/env.json"},
      {"blank first value: environment, not the second switch",
       {"qel", "--qel-bench-config", " ", "--qel-bench-config", "/second.json"},
       "/env.json",
       "/env.json"},
      {"only the first switch",
       {"qel", "--qel-bench-config", "/first.json", "--qel-bench-config", "/b"},
       {},
       "/first.json"},
      {"trimmed value", {"qel", "--qel-bench-config", "  /spaced.json\n"}, {}, "/spaced.json"},
      {"the = form is not the switch", {"qel", "--qel-bench-config=/a.json"}, {}, {}},
      {"trimmed variable", {"qel"}, " /env.json\n", "/env.json"},
      {"blank variable", {"qel"}, " \t", {}},
      {"nothing", {"qel"}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto environment = [&](const char* name) -> const char* {
      // Answers for this one variable name, so a lookup under another name would find nothing. The
      // pointer refers to the case's own string, which outlives the call.
      return std::string_view(name) == "QEL_BENCH_CONFIG" && c.variable ? c.variable->c_str() : nullptr;
    };
    EXPECT_EQ(QELBenchConfig::configurationPath(c.arguments, environment), c.path) << c.name;
  }
}

TEST(QELBenchConfigTest, DecodesEveryFieldFromSnakeCaseKeys) {
  // "roomKey", "bitDepth" and "stream_code_hint" are decoys: they resemble real keys but must be
  // ignored, even when their type would be wrong for the real one.
  const auto json = platform::Json::parse(R"({
    "role": "streamer", "run_id": " run 1 ", "room_key": "R", "stream_code": "S", "trace_path": "/t.jsonl",
    "source": "file", "auto_start": true, "auto_start_delay_ms": 250, "show_diagnostics": false,
    "duration_sec": 30, "exit_on_complete": true, "extra": [1, 2], "roomKey": "ignored", "stream_code_hint": 5,
    "media": {"codec": "hevc", "chroma": "4:2:2", "bit_depth": 10, "fps": 59.94, "bitrate_kbps": 20000,
              "width": 1920, "height": 1080, "source_path": "/m.mov", "keyframe_interval_sec": 2,
              "rate_control": "vbr", "behavior_mode": "fidelity", "gop_structure": "ip",
              "max_pending_frames": 3, "data_rate_limit_burst_multiplier": 1.5,
              "data_rate_limit_window_seconds": 0.5, "bitDepth": "ignored"}})");
  const auto config = QELBenchConfig::fromJson(json);
  ASSERT_TRUE(config.has_value()) << config.error().description();
  EXPECT_EQ(config->role, QELBenchRole::streamer);
  EXPECT_EQ(config->runId, " run 1 ");  // verbatim
  EXPECT_EQ(config->roomKey, "R");
  EXPECT_EQ(config->autoStartDelayMs, 250);
  EXPECT_EQ(config->showDiagnostics, false);
  EXPECT_EQ(config->durationSec, 30.0);
  ASSERT_TRUE(config->media.has_value());
  EXPECT_EQ(config->media->bitDepth, 10);
  EXPECT_EQ(config->media->fps, 59.94);
  EXPECT_EQ(config->media->keyframeIntervalSec, 2.0);
  EXPECT_EQ(config->media->dataRateLimitWindowSeconds, 0.5);
  EXPECT_EQ(config->media->gopStructure, "ip");

  // camelCase is not a spelling of the key; null is absence.
  const auto camel = QELBenchConfig::fromJson(platform::Json::parse(R"({"roomKey":"R","trace_path":null})"));
  ASSERT_TRUE(camel.has_value());
  EXPECT_EQ(*camel, QELBenchConfig{});
}

TEST(QELBenchConfigTest, OneWrongTypeRejectsTheFile) {
  // Each text has one fault, and there is no partial result: a bad media.fps also discards the
  // rest. Role names are matched with case, a delay must be a whole number, and the root must be
  // an object.
  for (const char* text : {R"({"role":"Player"})", R"({"role":3})", R"({"media":{"fps":"30"}})",
                           R"({"auto_start":"yes"})", R"({"auto_start_delay_ms":1.5})", R"({"media":[]})", "[]"}) {
    EXPECT_FALSE(QELBenchConfig::fromJson(platform::Json::parse(text)).has_value()) << text;
  }
}

class QELBenchConfigLoadTest : public ::testing::Test {
 protected:
  // Writes the text to the same file name each time, replacing the previous case, and captures
  // stderr around the load alone. GetCapturedStderr() also ends the capture, which must happen
  // before another one can begin.
  std::optional<QELBenchConfig> load(QELBenchRole role, const std::string& text, std::string& errors) {
    folder.write("bench.json", text);
    ::testing::internal::CaptureStderr();
    auto config = QELBenchConfig::load(role, (folder.path() / "bench.json").string());
    errors = ::testing::internal::GetCapturedStderr();
    return config;
  }

  platform::gpu::testing::TemporaryFolder folder;
};

TEST_F(QELBenchConfigLoadTest, KeepsAFileForItsRoleAndSaysWhyABadOneIsRefused) {
  std::string errors;
  // A file with no role is accepted by either end.
  EXPECT_EQ(load(QELBenchRole::player, "{}", errors), QELBenchConfig{});  // either end, no trace
  EXPECT_EQ(errors, "");
  EXPECT_EQ(load(QELBenchRole::streamer, R"({"role":"player"})", errors), std::nullopt);
  EXPECT_EQ(errors, "");  // the other end's file is no failure
  const auto player = load(QELBenchRole::player, R"({"role":"player","trace_path":"t"})", errors);
  ASSERT_TRUE(player.has_value());
  EXPECT_EQ(player->tracePath, "t");

  for (const char* bad : {R"({"role":"Player"})", "not json", R"({"fps":1,"media":{"fps":"x"}})"}) {
    EXPECT_EQ(load(QELBenchRole::player, bad, errors), std::nullopt) << bad;
    EXPECT_TRUE(errors.starts_with("[QELBench] Failed to load config: ")) << errors;
    EXPECT_TRUE(errors.ends_with("\n"));
    // The first newline is also the last character, so the reason, whatever the parser says, has
    // been kept to a single line.
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line";
  }

  ::testing::internal::CaptureStderr();
  // A path that was given but cannot be read is reported, whereas having no path at all is normal
  // and stays silent.
  EXPECT_EQ(QELBenchConfig::load(QELBenchRole::player, (folder.path() / "missing.json").string()), std::nullopt);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("[QELBench] Failed to load config: "));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(QELBenchConfig::load(QELBenchRole::player, std::nullopt), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(QELBenchConfigLoadTest, AProgramTellsAFileItCannotUseFromNoneToTake) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file at the path
    bool refused;
    bool taken;
  };
  // The two flags describe three outcomes: an error (refused), success holding no configuration
  // (neither flag), and success holding one (taken). Both can never be true at once.
  const std::vector<Case> cases{
      {"the other end's file", R"({"role":"player"})", false, false},
      {"a file for either end", R"({"trace_path":"t"})", false, true},
      {"not JSON", "{", true, false},
      {"a member of the wrong type", R"({"role":"streamer","duration_sec":"ten"})", true, false},
      {"no file", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own file name, so the row without text finds nothing left at its path by
    // an earlier row.
    const auto path = folder.path() / (std::string(c.name) + ".json");
    if (c.text) folder.write(path.filename().string(), *c.text);
    ::testing::internal::CaptureStderr();
    const auto loaded = QELBenchConfig::loadChecked(QELBenchRole::streamer, path.string());
    const auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(!loaded.has_value(), c.refused) << c.name;
    EXPECT_EQ(loaded.has_value() && loaded->has_value(), c.taken) << c.name;
    if (c.refused) {
      // error() carries the bare reason. The prefix and the newline belong to the stderr line
      // only.
      EXPECT_EQ(errors, "[QELBench] Failed to load config: " + loaded.error() + "\n") << c.name;
    } else {
      EXPECT_EQ(errors, "") << c.name;
    }
  }
  // Equality with nullopt holds only for a success that contains no configuration, so an error
  // here would fail the check.
  EXPECT_EQ(QELBenchConfig::loadChecked(QELBenchRole::streamer, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qel::core
