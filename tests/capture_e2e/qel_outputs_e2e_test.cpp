// qel_outputs as a developer runs it, on the simulated card in real time
// and the stand-in NDI runtime: every frame of the recorded test signal
// shows its own slot's count and drop-frame timecode, a signal stops it, the
// self-check passes, and the NDI test source sends.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/decklink/decklink_timecode_math.hpp"
#include "capture/decklink_output_software_qualification.hpp"
#include "child_process.hpp"
#include "decklink_rows.hpp"
#include "fake_ndi/fake_ndi_client.hpp"
#include "overlay_text.hpp"
#include "platform/data/json_object_reader.hpp"
#include "temporary_folder.hpp"

namespace qel::capture {
namespace {

using test::ChildProcess;
using TemporaryFolder = platform::gpu::testing::TemporaryFolder;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<platform::Json> jsonLines(const std::filesystem::path& path) {
  std::vector<platform::Json> lines;
  std::istringstream text(readFile(path));
  for (std::string line; std::getline(text, line);) {
    auto parsed = platform::parseJson(line);
    if (parsed) lines.push_back(*parsed);
  }
  return lines;
}

std::size_t countOf(const std::string& text, std::string_view word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// "HH:MM:SS;FF" as its frame count at 30000/1001 drop-frame.
std::int64_t dropFrameCount(const std::string& text) {
  const DeckLinkTimecodeComponents components{std::stoll(text.substr(0, 2)), std::stoll(text.substr(3, 2)),
                                              std::stoll(text.substr(6, 2)), std::stoll(text.substr(9, 2)), true};
  return DeckLinkTimecodeMath::frameNumber(components, 30000, 1001);
}

TEST(QelOutputsTest, TheRecordedTestSignalCountsFramesAndStopsOnASignal) {
  TemporaryFolder folder;
  const auto record = folder.path() / "record";
  ChildProcess program({QEL_OUTPUTS_PROGRAM, "--simulated", "test-signal", "--mode", "360p29.97", "--overlay",
                        "--audio", "channelID", "--channels", "8", "--seconds", "60", "--record", record.string()},
                       folder.path() / "signal");
  ASSERT_TRUE(program.started());
  // Five statistics lines: five seconds on air. Each line is read behind
  // the refill the generator's queue is making, which on a loaded machine
  // can take a while.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (countOf(program.out(), "scheduled ") < 5 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(countOf(program.out(), "scheduled "), 5u) << program.err();
  const auto signalled = std::chrono::steady_clock::now();
  program.signal(SIGINT);
  ASSERT_EQ(program.wait(std::chrono::seconds(30)), 0) << program.err();
  // The wait notices the signal within a second; stopping the generator
  // (behind its queue's frames) and writing the record follow. Far less
  // than the 60 s the program would otherwise run.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));

  const auto statistics = platform::parseJson(readFile(record / "statistics.json"));
  ASSERT_TRUE(statistics.has_value());
  EXPECT_EQ((*statistics)["dropped"], 0) << program.out();
  // A frame comes late only when the program's threads are held up past the
  // card's three-frame preroll, which a busy test machine does under the
  // sanitizers; late frames leave their slot empty and the next frames carry
  // on in their own slots, which the frames below check. Wrong clocking
  // makes most frames late.
  const auto late = (*statistics)["late"].get<std::int64_t>();
  const auto scheduled = (*statistics)["scheduled"].get<std::int64_t>();
  EXPECT_LE(late * 3, scheduled) << program.out();
  const std::size_t rowBytes = (*statistics)["rowBytes"].get<std::size_t>();

  const auto frames = jsonLines(record / "frames.jsonl");
  const std::string bytes = readFile(record / "frames.bin");
  ASSERT_GE(frames.size(), 60u) << program.out();
  std::int64_t aired = 0;
  std::int64_t previous = -1;
  for (const auto& frame : frames) {
    // Frames on air, on time or late; flushed ones never went out.
    if (frame["result"] != 0 && frame["result"] != 1) continue;
    // Slot n of the card's timeline shows frame n: its counter and its
    // timecode, drop-frame, rising by one from slot to slot.
    const std::int64_t slot = frame["displayTime"].get<std::int64_t>() / 1001;
    SCOPED_TRACE(slot);
    EXPECT_GT(slot, previous);
    previous = slot;
    const auto offset = frame["offset"].get<std::size_t>();
    const auto size = frame["bytes"].get<std::size_t>();
    ASSERT_LE(offset + size, bytes.size());
    const auto picture = test_support::unpackV210Rows(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset, size), rowBytes, 640, 360);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(test_support::readOverlayCounter(*picture), motionOverlayCounterText(slot));
    ASSERT_TRUE(frame.contains("timecode"));
    EXPECT_EQ(frame["dropFrame"], true);
    EXPECT_EQ(dropFrameCount(frame["timecode"].get<std::string>()), slot);
    ++aired;
  }
  // Five seconds hold 150 slots. A machine too busy to make every frame
  // in time airs fewer, each in its own slot, the counter jumping ahead.
  EXPECT_GE(aired, 60);
  EXPECT_FALSE(jsonLines(record / "audio.jsonl").empty());
}

TEST(QelOutputsTest, TheSelfCheckPrintsEveryCheckTrue) {
  TemporaryFolder folder;
  ChildProcess program({QEL_OUTPUTS_PROGRAM, "selfcheck"}, folder.path() / "selfcheck");
  ASSERT_EQ(program.wait(), 0) << program.err();
  const auto parsed = platform::parseJson(program.out());
  ASSERT_TRUE(parsed.has_value()) << program.out();
  const auto report = DeckLinkOutputSoftwareQualification::fromJson(*parsed);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->checks.size(), 5u);
  EXPECT_TRUE(report->allChecksPassed());
}

TEST(QelOutputsTest, TheNDITestSourceSendsAtFiftyNineNinetyFour) {
  TemporaryFolder folder;
  const char* previous = std::getenv("NDI_RUNTIME_DIR_V6");
  const std::string kept = previous ? previous : "";
  ASSERT_EQ(setenv("NDI_RUNTIME_DIR_V6", test::fakeNdiFolder("full").c_str(), 1), 0);
  ChildProcess program({QEL_OUTPUTS_PROGRAM, "ndi-test", "--seconds", "2", "--size", "640x360", "--hdr", "pq"},
                       folder.path() / "ndi");
  const auto status = program.wait();
  if (previous) {
    setenv("NDI_RUNTIME_DIR_V6", kept.c_str(), 1);
  } else {
    unsetenv("NDI_RUNTIME_DIR_V6");
  }
  ASSERT_EQ(status, 0) << program.err();
  const auto out = program.out();
  EXPECT_NE(out.find("640x360 at 60000/1001, PQ colour bars"), std::string::npos) << out;
  const auto sent = out.find("stopped: sent ");
  ASSERT_NE(sent, std::string::npos) << out;
  const auto frames = std::stoll(out.substr(sent + 14));
  EXPECT_GE(frames, 60);
  EXPECT_LE(frames, 121);
}

TEST(QelOutputsTest, WrongArgumentsAreOneLineErrors) {
  TemporaryFolder folder;
  const std::vector<std::vector<std::string>> cases{
      {"test-signal"},
      {"--simulated", "test-signal", "--mode", "1080p25", "--hdr", "dolby"},
      {"--simulated", "test-signal", "--mode", "999p"},
      {"selfcheck", "--mode", "1080p25"},
      {"play"},
  };
  for (const auto& arguments : cases) {
    std::vector<std::string> command{QEL_OUTPUTS_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess program(command, folder.path() / "wrong");
    EXPECT_EQ(program.wait(), 2) << arguments.back();
    const auto err = program.err();
    EXPECT_TRUE(err.starts_with("qel_outputs: ")) << err;
    EXPECT_EQ(countOf(err, "\n"), 1u) << err;
  }
}

}  // namespace
}  // namespace qel::capture
