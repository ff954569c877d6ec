// qel_publish as a process beside the relay program, as scripts/relay and
// scripts/publish run them: a live stream an in-process viewer reads, a
// clean stop on SIGTERM, one-line errors with status 1 for a refused
// token and 2 for a bad argument, a healthy session's report, and a relay
// killed mid-run and started again on its port that the run finds again
// and ends cleanly with. A bench configuration naming a trace gets the
// run's events and the session's statistics samples there, and nothing is
// written without one; one it cannot read ends it with status 2.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/video_decoder.hpp"
#include "core/media_frames.hpp"
#include "platform/data/json.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/bench_trace_file.hpp"
#ifdef QEL_TEST_HAVE_LOCAL_SERVICE
#include "room/local_room_service.hpp"
#include "service/local_service.hpp"
#endif
#include "capture/xvfb_test_server.hpp"
#include "support/child_process.hpp"
#include "support/pulse_test_server.hpp"
#include "support/pulse_tone.hpp"
#include "support/temporary_folder.hpp"
#include "publish/frame_pattern.hpp"
#include "received_picture.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::publish {
namespace {

using namespace std::chrono_literals;

class PublishProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, folder_.path() / "cert"), "");
    port_ = test::freeLoopbackUdpPort();
    relay_ = std::make_unique<test::ChildProcess>(
        test::devRelayArguments(QEL_RELAY_PROGRAM, folder_.path() / "cert", port_), folder_.path() / "relay");
    ASSERT_TRUE(relay_->started());
  }

  void TearDown() override {
    if (receiver_) receiver_->disconnect();
    receiver_.reset();
    if (relay_) {
      relay_->signal(SIGTERM);
      EXPECT_EQ(relay_->wait(), 0) << relay_->err();
    }
  }

  std::string relayUrl() const { return "https://127.0.0.1:" + std::to_string(port_ - 1); }

  void startViewer() {
    transport::QUICRelayReceiverServices services;
    services.mainLoop = &main_;
    services.environment = transport::Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "receiver"}};
    receiver_ = std::make_unique<transport::QUICRelayReceiver>(
        transport::QUICRelayReceiverConfiguration{.backend = transport::QUICRelayReceiverBackend::automatic,
                                                  .programmeFeedback = true},
        std::move(services));
    subscription_ = receiver_->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& frame) {
      if (frame.frameId == frames_) ++frames_;  // counts frames arriving in order from 0
      ++arrived_;
      const std::lock_guard lock(mutex_);
      pictures_.push_back(frame);
    });
    soundSubscription_ =
        receiver_->audioFrameReceived().subscribe([this](const transport::AudioFrame&) { ++soundFrames_; });
    receiver_->connect(relayUrl(), "dev-viewer", "dev");
    ASSERT_TRUE(test::eventually([&] { return receiver_->state() == transport::QUICRelayReceiverState::connected; }));
  }

  std::vector<std::string> publish(std::vector<std::string> extra) const {
    std::vector<std::string> arguments{QEL_PUBLISH_PROGRAM, "--relay",   relayUrl(), "--size",
                                       "320x180",           "--threads", "1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  platform::gpu::testing::TemporaryFolder folder_;
  std::uint16_t port_ = 0;
  // In-process relays of other suites name their own anchors there.
  test::TrustAnchorsRestorer anchors_;
  std::unique_ptr<test::ChildProcess> relay_;
  platform::SerialQueue main_{"com.qel.test.main", "test-main"};
  std::unique_ptr<transport::QUICRelayReceiver> receiver_;
  std::atomic<std::uint32_t> frames_{0};
  std::atomic<std::uint32_t> arrived_{0};  // every frame the viewer got, from any on
  std::atomic<std::uint32_t> soundFrames_{0};
  std::mutex mutex_;
  std::vector<core::ReceivedVideoFrame> pictures_;  // mutex_
  platform::Subscription subscription_;
  platform::Subscription soundSubscription_;
};

// The one session report a run wrote into `folder` (its TMPDIR), parsed;
// none (with a failure) when there is not exactly one or it is no JSON.
std::optional<platform::Json> sessionReport(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> written;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("qel-session-")) written.push_back(entry.path());
  }
  EXPECT_EQ(written.size(), 1U);
  if (written.size() != 1) return std::nullopt;
  std::ifstream file(written.front());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto report = platform::parseJson(text);
  EXPECT_TRUE(report.has_value()) << text;
  if (!report) return std::nullopt;
  return std::move(*report);
}

// A 2 s H.264 + AAC file of the publisher's pattern, each picture with its
// frame number (0 to 59) in the code row, and a 440 Hz tone.
constexpr int kFilePictures = 60;
std::filesystem::path numberedFile(const platform::gpu::testing::TemporaryFolder& folder) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 180;
  const auto raw = folder.path() / "numbered.yuv";
  {
    std::ofstream out(raw, std::ios::binary);
    std::vector<std::uint8_t> luma(kWidth * kHeight);
    std::vector<std::uint8_t> cb(luma.size() / 4);
    std::vector<std::uint8_t> cr(luma.size() / 4);
    for (int frame = 0; frame < kFilePictures; ++frame) {
      drawPattern(
          {PlaneView{luma.data(), kWidth, kWidth, kHeight}, PlaneView{cb.data(), kWidth / 2, kWidth / 2, kHeight / 2},
           PlaneView{cr.data(), kWidth / 2, kWidth / 2, kHeight / 2}},
          kWidth, 8, static_cast<std::uint32_t>(frame), false, false);
      for (const auto* plane : {&luma, &cb, &cr})
        out.write(reinterpret_cast<const char*>(plane->data()), static_cast<std::streamsize>(plane->size()));
    }
  }
  const auto file = folder.path() / "numbered.mp4";
  const std::string command = "ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 320x180 -r 30 -i '" +
                              raw.string() +
                              "' -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 -g 15 -bf 0 "
                              "-c:a aac -shortest '" +
                              file.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return file;
}

TEST_F(PublishProgram, StreamsToAViewerStopsOnSigtermAndRefusesWithOneLine) {
  startViewer();
  // Real time until stopped: a viewer sees the frames, SIGTERM ends it cleanly.
  test::ChildProcess live(publish({}), folder_.path() / "live");
  ASSERT_TRUE(test::eventually([&] { return frames_ >= 40; })) << live.err();
  live.signal(SIGTERM);
  EXPECT_EQ(live.wait(), 0) << live.err();
  EXPECT_NE(live.out().find("frames 30 sent 30"), std::string::npos) << live.out();

  struct Refusal {
    std::vector<std::string> arguments;
    int status;
    const char* message;
  };
  const std::vector<Refusal> refusals{
      {{"--token", "not-the-token", "--duration", "1"}, 1, "refused the publisher"},
      {{"--codec", "mpeg2"}, 2, "unknown codec: mpeg2"},
      {{"--rate", "120"}, 2, "unknown rate: 120"},
      {{"--room-url", "qel-room://127.0.0.1:4446/dev"}, 2, "--room-url and --room-token go together"},
      {{"--room-url", "https://127.0.0.1:4446/dev", "--room-token", "t"}, 2, "not a room service URL"},
      {{"--room-url", "qel-room://192.0.2.1:4446/dev", "--room-token", "t"}, 2, "is not on this machine"},
      {{"--room-url", "qel-room://127.0.0.1:1/dev", "--room-token", "t"}, 1, "cannot join the room"},
      {{"--source", "camera"}, 2, "unknown source: camera"},
      {{"--source", "file:/nonexistent/take.mp4"}, 1, "qel_publish: cannot open file /nonexistent/take.mp4: "},
      {{"--source", "ndi:Cam"}, 1, "qel_publish: cannot open NDI Cam: "},
      {{"--source", "decklink"}, 1, "qel_publish: cannot open the DeckLink input: "},
  };
  for (const auto& refusal : refusals) {
    test::ChildProcess child(publish(refusal.arguments), folder_.path() / "refused");
    EXPECT_EQ(child.wait(), refusal.status) << refusal.message;
    const std::string err = child.err();
    EXPECT_NE(err.find(refusal.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST_F(PublishProgram, AFileIsSentOverAndOverWithEveryPictureInOrderAndItsSound) {
  const auto file = numberedFile(folder_);
  startViewer();
  test::ChildProcess run(publish({"--source", "file:" + file.string(), "--repeat", "--duration", "5", "--quiet"}),
                         folder_.path() / "file");
  ASSERT_EQ(run.wait(120s), 0) << run.err();
  EXPECT_EQ(run.err(), "");
  EXPECT_TRUE(test::eventually([&] { return soundFrames_ > 0; })) << "the file's sound";

  std::vector<core::ReceivedVideoFrame> pictures;
  {
    const std::lock_guard lock(mutex_);
    pictures = pictures_;
  }
  // Each picture's code, from the first keyframe on, as a viewer decodes it.
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  std::vector<std::uint32_t> codes;
  std::vector<std::uint64_t> times;
  for (const auto& frame : pictures) {
    if (codes.empty() && !frame.isKeyframe) continue;
    const auto picture = received_picture::decode(*decoder, frame, codecs::DecoderCodec::h264);
    ASSERT_TRUE(picture.has_value() && *picture) << "picture " << codes.size();
    const auto code = readCheckedFrameCode((*picture)->width(), (*picture)->height(), 8,
                                           [&](int x, int y) { return received_picture::lumaAt(**picture, x, y); });
    ASSERT_TRUE(code.has_value() && code->checkRight()) << "picture " << codes.size();
    codes.push_back(code->number);
    times.push_back(frame.timestampUs);
  }
  ASSERT_GE(codes.size(), static_cast<std::size_t>(kFilePictures) + 30) << run.err();
  EXPECT_EQ(codes.front(), 0U);
  // The pictures in order, every one of the file among them (a live source
  // may lose one to a busy encoder); at the file's end it starts again from
  // its first, later on the stream's timeline.
  int wraps = 0;
  std::vector<bool> seen(kFilePictures, false);
  seen[codes.front()] = true;
  for (std::size_t i = 1; i < codes.size(); ++i) {
    EXPECT_GT(times[i], times[i - 1]) << "picture " << i;
    ASSERT_LT(codes[i], static_cast<std::uint32_t>(kFilePictures)) << "picture " << i;
    seen[codes[i]] = true;
    if (codes[i] < codes[i - 1]) {
      ++wraps;
    } else {
      EXPECT_GT(codes[i], codes[i - 1]) << "picture " << i;
    }
  }
  EXPECT_GE(wraps, 1);
  EXPECT_EQ(std::ranges::count(seen, false), 0);
  if (HasFailure()) {
    std::string read;
    for (const auto code : codes) read += std::to_string(code) + " ";
    ADD_FAILURE() << "codes read: " << read;
  }
}

// The screen of an X server of the test's own, with the machine's sound (a
// tone played on a PulseAudio server of the test's own). Skips where Xvfb or
// PulseAudio are missing, as the capture suites do.
TEST_F(PublishProgram, TheScreenWithTheMachinesSoundReachesTheViewer) {
  std::string skipReason;
  const auto screen = capture::xvfb_test::XvfbServer::start("640x360x24", skipReason);
  if (!screen) GTEST_SKIP() << skipReason;
  const auto* pulse = test::PulseTestServer::shared();
  if (!pulse) GTEST_SKIP() << test::PulseTestServer::skipReason();
  ASSERT_TRUE(test::sharedOutputTone(pulse->serverString()));
  startViewer();
  std::optional<test::ScopedEnvironmentVariable> soundServer;
  soundServer.emplace("PULSE_SERVER", pulse->serverString());
  test::ChildProcess run(
      publish({"--source", "screen:" + screen->display(), "--audio", "system", "--duration", "4", "--quiet"}),
      folder_.path() / "screen");
  soundServer.reset();
  ASSERT_EQ(run.wait(120s), 0) << run.err();
  EXPECT_EQ(run.err(), "");
  EXPECT_TRUE(test::eventually([&] { return soundFrames_ > 0; })) << "the machine's sound";

  std::vector<core::ReceivedVideoFrame> pictures;
  {
    const std::lock_guard lock(mutex_);
    pictures = pictures_;
  }
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  std::size_t decoded = 0;
  for (const auto& frame : pictures) {
    if (decoded == 0 && !frame.isKeyframe) continue;
    const auto picture = received_picture::decode(*decoder, frame, codecs::DecoderCodec::h264);
    ASSERT_TRUE(picture.has_value() && *picture) << "picture " << decoded;
    EXPECT_EQ((*picture)->width(), 640);
    EXPECT_EQ((*picture)->height(), 360);
    ++decoded;
  }
  EXPECT_GE(decoded, 10U) << run.err();
}

// A source that ends or goes away ends the program by itself, within a
// bound: a file played once with status 0, a lost one with one line and
// status 1.
TEST_F(PublishProgram, ASourceThatEndsOrIsLostEndsTheProgram) {
  const auto file = numberedFile(folder_);
  const auto vanishing = folder_.path() / "vanishing.mp4";
  std::filesystem::copy_file(file, vanishing);
  startViewer();
  struct Ending {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void()> act;  // once pictures arrive
    int status;
    std::string line;
  };
  const std::vector<Ending> endings{
      {"a file played once", {"--source", "file:" + file.string()}, [] {}, 0, ""},
      {"the file deleted while it repeats",
       {"--source", "file:" + vanishing.string(), "--repeat"},
       [&] { std::filesystem::remove(vanishing); },
       1,
       "qel_publish: file " + vanishing.string() + " was lost: "},
      {"the simulated card unplugged",
       {"--source", "decklink", "--simulated", "--simulated-unplug-after", "3"},
       [] {},
       1,
       "qel_publish: DeckLink Capture Sim was lost: the DeckLink card \"Capture Sim\" was removed\n"},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    const auto before = [&] {
      const std::lock_guard lock(mutex_);
      return pictures_.size();
    }();
    std::vector<std::string> arguments = ending.arguments;
    arguments.push_back("--quiet");
    test::ChildProcess run(publish(arguments), folder_.path() / "ending");
    ASSERT_TRUE(test::eventually([&] {
      const std::lock_guard lock(mutex_);
      return pictures_.size() >= before + 10;
    })) << run.err();
    ending.act();
    const auto status = run.wait(60s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, ending.status) << run.err();
    const std::string err = run.err();
    EXPECT_TRUE(err.starts_with(ending.line)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), ending.status == 0 ? 0 : 1) << err;
  }
}

TEST_F(PublishProgram, TracesABenchRunWhoseConfigurationNamesATrace) {
  // The session reports its statistics every 5 s after the first 10 s: a
  // run of 12 s has one such sample.
  const auto tracePath = folder_.path() / "traces" / "publish.jsonl";
  folder_.write("bench.json", R"({"role":"streamer","run_id":"bench-1","trace_path":")" + tracePath.string() + "\"}");
  test::ChildProcess run(
      publish({"--duration", "12", "--quiet", "--qel-bench-config", (folder_.path() / "bench.json").string()}),
      folder_.path() / "traced");
  ASSERT_EQ(run.wait(120s), 0) << run.err();

  const auto trace = test::readBenchTraceFile(tracePath);
  EXPECT_EQ(trace.header.value("type", ""), "qel-streaming-session-trace");
  EXPECT_EQ(trace.header.value("role", ""), "streamer");
  EXPECT_EQ(trace.header.value("runId", ""), "bench-1");
  const auto events = trace.events();
  ASSERT_GE(events.size(), 4u) << run.err();
  EXPECT_EQ(events[0], "connect_started");
  EXPECT_EQ(events[1], "stream_started");
  EXPECT_EQ(events.back(), "stopped");
  EXPECT_EQ(trace.samples.back().value("fields", platform::Json()), platform::Json::object())
      << "a clean end carries no error";
  const auto diagnostic = std::ranges::find(trace.samples, std::string("diagnostic"),
                                            [](const platform::Json& sample) { return sample.value("event", ""); });
  ASSERT_NE(diagnostic, trace.samples.end());
  for (const char* section : {"streamer", "transport", "latency", "selected", "diagnosticReport"})
    EXPECT_TRUE(diagnostic->value(section, platform::Json()).is_object()) << section;
  EXPECT_FALSE(diagnostic->contains("player"));
  EXPECT_GT(diagnostic->at("streamer").value("frames_encoded", std::uint64_t{0}), 0u);
  const auto selected = diagnostic->value("selected", platform::Json::object());
  EXPECT_EQ(selected.value("codecLabel", ""), "h264");
  EXPECT_EQ(selected.value("encodedWidth", 0), 320);
  EXPECT_EQ(selected.value("encodedHeight", 0), 180);
  EXPECT_EQ(selected.value("targetFps", 0.0), 30.0);
}

TEST_F(PublishProgram, WritesNoTraceWithoutOneAndEndsOnAConfigurationItCannotRead) {
  const auto tracePath = folder_.path() / "traces" / "publish.jsonl";
  folder_.write("untraced.json", R"({"role":"streamer","run_id":"bench-2"})");
  folder_.write("player.json", R"({"role":"player","trace_path":")" + tracePath.string() + "\"}");
  folder_.write("capitalised.json", R"({"role":"Streamer","trace_path":")" + tracePath.string() + "\"}");
  folder_.write("not-json.json", "{\"trace_path\":");
  const auto config = [&](const char* name) { return (folder_.path() / name).string(); };
  struct Run {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> variable;  // QEL_BENCH_CONFIG
    int status;
  };
  const std::vector<Run> runs{
      {"no configuration", {}, std::nullopt, 0},
      {"no trace path", {"--qel-bench-config", config("untraced.json")}, std::nullopt, 0},
      {"the player's file", {}, config("player.json"), 0},
      {"the switch last: the variable's", {"--qel-bench-config"}, config("untraced.json"), 0},
      {"a role of another spelling", {"--qel-bench-config", config("capitalised.json")}, std::nullopt, 2},
      {"not JSON", {}, config("not-json.json"), 2},
      {"no file", {"--qel-bench-config", config("missing.json")}, config("untraced.json"), 2},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    std::optional<test::ScopedEnvironmentVariable> variable;
    if (run.variable) variable.emplace("QEL_BENCH_CONFIG", *run.variable);
    std::vector<std::string> arguments{"--duration", "1", "--quiet"};
    arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
    test::ChildProcess child(publish(arguments), folder_.path() / "untraced");
    EXPECT_EQ(child.wait(120s), run.status) << child.err();
    EXPECT_FALSE(std::filesystem::exists(tracePath.parent_path()));
    const std::string err = child.err();
    if (run.status == 2) {
      EXPECT_TRUE(err.starts_with("[QELBench] Failed to load config: ")) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}
#ifdef QEL_TEST_HAVE_LOCAL_SERVICE
// Through the service: the streamer connect's refusal, and a room the
// publisher then cannot use, are each one line with status 1, and the key
// is in no output, whether given on the command line or in the environment.
TEST_F(PublishProgram, ThroughTheServiceRefusalsAreOneLineWithoutTheKey) {
  constexpr std::string_view kWrongKey = "sk-wrong-key-4711";
  constexpr std::string_view kKey = "sk-publish-key-0815";
  service::LocalServiceOptions options;
  service::ServiceRoom noRoomService;
  noRoomService.key = "dev";
  noRoomService.relayURL = relayUrl();
  service::ServiceRoom unreachable = noRoomService;
  unreachable.key = "far";
  unreachable.serverURL = "qel-room://127.0.0.1:1/far";
  service::ServiceRoom noRelay;
  noRelay.key = "dry";
  noRelay.serverURL = "qel-room://127.0.0.1:1/dry";
  options.rooms.rooms = {noRoomService, unreachable, noRelay};
  options.rooms.streamerKeys = {{std::string(kKey), {"*"}}};
  auto started = service::LocalService::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  const auto& localService = *started;

  struct Case {
    std::string room;
    std::optional<std::string_view> lineKey;
    std::optional<std::string_view> environmentKey;
    std::string message;
  };
  const std::vector<Case> cases{
      {"dev", kWrongKey, std::nullopt, "Invalid streamer key"},
      {"dev", std::nullopt, kWrongKey, "Invalid streamer key"},
      {"dev", kKey, std::nullopt, "the service's room cannot be used: not a room service URL"},
      {"far", std::nullopt, kKey, "cannot join the room"},
      {"dry", kKey, std::nullopt, "the service's room dry has no relay for the streamer"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"--service", localService->baseURL(), "--room-key", c.room, "--duration", "1"};
    if (c.lineKey) arguments.insert(arguments.end(), {"--streamer-key", std::string(*c.lineKey)});
    std::optional<test::ScopedEnvironmentVariable> environment;
    if (c.environmentKey) environment.emplace("QEL_STREAMER_KEY", std::string(*c.environmentKey));
    test::ChildProcess child(publish(arguments), folder_.path() / "through-service");
    environment.reset();
    EXPECT_EQ(child.wait(), 1) << c.message;
    const std::string err = child.err();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (const auto key : {kWrongKey, kKey}) EXPECT_EQ((child.out() + err).find(key), std::string::npos) << err;
  }
}

// Through the service, whose credentials last eight seconds: the streamer's
// relay token is refreshed (at three seconds, and again after each) while
// the programme runs, and the session-quality window of the stream reaches
// the service (on the ten-second grid, so within a run of fourteen).
TEST_F(PublishProgram, ThroughTheServiceTheRelayTokenIsRefreshedAndTheStreamsQualityReported) {
  constexpr std::string_view kKey = "sk-publish-key-2024";
  auto rooms = room_server::LocalRoomService::start();
  ASSERT_TRUE(rooms) << rooms.error();
  const auto relayPort = test::freeLoopbackUdpPort();
  service::LocalServiceOptions options;
  service::ServiceRoom dev;
  dev.key = "dev";
  dev.type = "editorial";
  dev.relayURL = "https://127.0.0.1:" + std::to_string(relayPort - 1);
  dev.credentialLifetimeSeconds = 8;
  options.rooms.rooms = {dev};
  options.rooms.streamerKeys = {{std::string(kKey), {"*"}}};
  options.roomService = service::ServiceRoomServiceTarget{
      .host = "127.0.0.1", .port = (*rooms)->port(), .adminSecret = (*rooms)->adminSecret()};
  auto started = service::LocalService::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  const auto& localService = *started;
  // The relay knows the service's tokens: it reads them once, as it starts.
  auto relayArguments = test::devRelayArguments(QEL_RELAY_PROGRAM, folder_.path() / "cert", relayPort);
  relayArguments.insert(relayArguments.end(), {"--token-file", localService->tokenFile().string()});
  test::ChildProcess relay(relayArguments, folder_.path() / "service-relay");
  ASSERT_TRUE(relay.started());

  test::ChildProcess run(publish({"--service", localService->baseURL(), "--streamer-key", std::string(kKey),
                                  "--room-key", "dev", "--duration", "14", "--quiet", "--log-level", "info"}),
                         folder_.path() / "through-service");
  ASSERT_EQ(run.wait(), 0) << run.err();
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0) << relay.err();
  const std::string err = run.err();
  EXPECT_NE(err.find("The service credentials were refreshed"), std::string::npos) << err;
  EXPECT_FALSE(localService->requests(service::ServiceEndpoint::streamerRefreshToken).empty());
  const auto reports = localService->requests(service::ServiceEndpoint::sessionQuality);
  ASSERT_FALSE(reports.empty()) << err;
  const auto body = reports.front().json().value();
  EXPECT_EQ(body["room_key"], "dev");
  EXPECT_EQ(body["window"]["signal"]["codec"], "h264");
  EXPECT_EQ(body["window"]["signal"]["width"], 320);
  EXPECT_EQ(body["window"]["metrics"]["target_fps"], 30.0);
  EXPECT_TRUE(body["window"]["metrics"].contains("encoded_fps"));
  EXPECT_EQ((run.out() + err).find(kKey), std::string::npos);
}
#endif
TEST_F(PublishProgram, AHealthyRunOnTheRelayNeedsNoReconnection) {
  // The session's report is written where the program's temporary files go.
  // The health task looks every 5 s: 12 s give it two looks, the second
  // after the first statistics report (at 10 s), which reads the relay's
  // fan-out again.
  const auto reports = folder_.path() / "reports";
  std::filesystem::create_directories(reports);
  std::optional<test::ScopedEnvironmentVariable> temporaryFolder;
  temporaryFolder.emplace("TMPDIR", reports.string());
  test::ChildProcess run(publish({"--duration", "12", "--quiet", "--log-level", "info"}), folder_.path() / "healthy");
  temporaryFolder.reset();
  ASSERT_EQ(run.wait(120s), 0) << run.err();
  const std::string err = run.err();
  EXPECT_NE(err.find("Session stopped, report written to"), std::string::npos) << err;
  EXPECT_EQ(err.find("Transport unhealthy"), std::string::npos) << err;

  const auto report = sessionReport(reports);
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(report->contains("reconnectAttempts")) << report->dump();
  EXPECT_EQ((*report)["reconnectAttempts"], 0) << report->dump();
  EXPECT_GT((*report)["totalFramesSent"].get<std::uint64_t>(), 0U) << report->dump();
}

TEST_F(PublishProgram, ARelayKilledAndStartedAgainOnItsPortIsFoundAgain) {
  ASSERT_NO_FATAL_FAILURE(startViewer());
  const auto reports = folder_.path() / "restart-reports";
  std::filesystem::create_directories(reports);
  std::optional<test::ScopedEnvironmentVariable> temporaryFolder;
  temporaryFolder.emplace("TMPDIR", reports.string());
  // Long enough for the relay's return and a viewer's pictures after it on
  // a loaded machine; the run ends by its duration, whenever that is.
  test::ChildProcess run(publish({"--duration", "20", "--quiet"}), folder_.path() / "restarted");
  temporaryFolder.reset();
  ASSERT_TRUE(test::eventually([&] { return frames_ >= 30; })) << run.err();

  // Killed: no goodbye reaches the publisher.
  relay_->signal(SIGKILL);
  ASSERT_EQ(relay_->wait(), 128 + SIGKILL);
  receiver_->disconnect();
  subscription_.cancel();
  const std::uint32_t before = arrived_.exchange(0);
  relay_ = std::make_unique<test::ChildProcess>(
      test::devRelayArguments(QEL_RELAY_PROGRAM, folder_.path() / "cert", port_), folder_.path() / "relay-again");
  ASSERT_TRUE(relay_->started());
  ASSERT_NO_FATAL_FAILURE(startViewer());
  EXPECT_TRUE(test::eventually([&] { return arrived_ >= 30; })) << run.err();

  ASSERT_EQ(run.wait(120s), 0) << run.err();
  const std::uint32_t after = arrived_.load();
  const auto report = sessionReport(reports);
  ASSERT_TRUE(report.has_value());
  EXPECT_GE((*report)["totalFramesSent"].get<std::uint64_t>(), std::uint64_t{before} + after)
      << "each viewer's pictures are the sender's: " << before << " before, " << after << " after; "
      << report->dump();
}

}  // namespace
}  // namespace qel::publish
