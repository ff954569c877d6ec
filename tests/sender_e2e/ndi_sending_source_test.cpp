// An NDI source as a sending source, on the stand-in runtime: found by its
// full or its stream name with the format its pictures have; a name nobody
// announces, and a process without the runtime, are one line each; a source
// that goes away while sent is lost once, after the silence, although the
// receiver keeps repeating its last picture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/ndi_test_runtime.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "sender_e2e/ndi_network_sender.hpp"
#include "services/streamer/ndi_sending_source.hpp"
#include "support/child_process.hpp"

namespace qel::services::streamer {
namespace ndi_sending_source_test {

using namespace std::chrono_literals;

class NdiSendingSourceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.valid() && runtime_.canScriptReceive());
    runtime_.setSources({{"HOST (Cam)", nullptr}, {"HOST (Other)", nullptr}});
    network_.start();
  }

  NdiSendingSourceOptions options(std::string name) const {
    NdiSendingSourceOptions options;
    options.name = std::move(name);
    options.video.bitrate = 2'000'000;
    options.audio = {.format = core::AudioFormat::opus, .sampleRate = 48'000, .bitrate = 128'000};
    return options;
  }

  const test::FakeNdiClient& runtime_ = capture::testing_ndi::freshFakeRuntime();
  transport::sender_e2e::NdiNetworkSender network_{runtime_};
};

TEST_F(NdiSendingSourceTest, TheSourceIsFoundByEitherNameWithItsPicturesFormat) {
  for (const char* name : {"HOST (Cam)", "Cam"}) {
    const auto asked = options(name);
    const auto opened = openNdiSendingSource(asked);
    ASSERT_TRUE(opened) << name << ": " << opened.error();
    EXPECT_EQ(opened->videoConfig.width, 320) << name;
    EXPECT_EQ(opened->videoConfig.height, 180) << name;
    EXPECT_EQ(opened->videoConfig.frameRate, 25) << name;
    EXPECT_EQ(opened->videoConfig.bitrate, asked.video.bitrate) << name;
    EXPECT_EQ(opened->audioSettings, asked.audio) << name;
    EXPECT_EQ(opened->description, "NDI HOST (Cam)") << name;
    EXPECT_TRUE(opened->live);
    // Picture and sound are one object.
    EXPECT_EQ(dynamic_cast<const void*>(opened->video.get()), dynamic_cast<const void*>(opened->audio.get()));
  }
}

TEST_F(NdiSendingSourceTest, ASourceNobodyAnnouncesIsOneLine) {
  auto asked = options("Studio");
  asked.timeout = 300ms;
  const auto opened = openNdiSendingSource(asked);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no NDI source named \"Studio\" within 0.3 s (found: HOST (Cam), HOST (Other))");
}

TEST_F(NdiSendingSourceTest, ASourceThatGoesAwayIsLostOnceAfterTheSilence) {
  auto asked = options("Cam");
  asked.silence = 3s;
  auto opened = openNdiSendingSource(asked);
  ASSERT_TRUE(opened) << opened.error();
  std::mutex lock;
  std::vector<std::string> lost;
  opened->connect({.lost =
                       [&](const std::string& reason) {
                         const std::lock_guard guard(lock);
                         lost.push_back(reason);
                       },
                   .ended = {},
                   .formatChanged = {}});
  const auto losses = [&] {
    const std::lock_guard guard(lock);
    return lost.size();
  };
  auto& video = *opened->video;
  ASSERT_TRUE(video.start());
  // The session takes pictures as they come; then the source leaves the
  // network while the receiver holds its last picture.
  int pictures = 0;
  ASSERT_TRUE(test::eventually([&] {
    pictures += video.captureFrame().has_value();
    return pictures >= 25;
  }));
  EXPECT_EQ(losses(), 0u);
  network_.stop();
  runtime_.setSources({});
  int repeats = 0;
  ASSERT_TRUE(test::eventually([&] {
    repeats += video.captureFrame().has_value();
    return losses() > 0;
  }));
  EXPECT_GT(repeats, 0);  // the keep-alive pictures came, and counted as none
  video.stop();
  const std::lock_guard guard(lock);
  EXPECT_EQ(lost, std::vector<std::string>{"no pictures for 3 s"});
}

// The runtime stays loaded for the life of a process, so this runs in a
// child of its own (re-executed: nothing is loaded there), with candidates
// that point at nothing.
TEST(NdiSendingSourceWithoutRuntimeTest, IsOneLineNamingTheMissingRuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        capture::QELNDIManager::shared().setCandidatesForTesting({"/nonexistent/qel-ndi/libndi.so.6"});
        NdiSendingSourceOptions asked;
        asked.name = "Cam";
        const auto opened = openNdiSendingSource(asked);
        std::fprintf(stderr, "%s\n", opened ? "opened" : opened.error().c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "the NDI runtime is not installed \\(NDI runtime not found: .*\\)");
}

}  // namespace ndi_sending_source_test
}  // namespace qel::services::streamer
