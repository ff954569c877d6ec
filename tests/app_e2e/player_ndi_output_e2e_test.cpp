// The NDI output end to end: the join suite's programs (service, relay and
// the development publisher, HEVC 10-bit PQ at 640x360 and 60 frames/s,
// switching to SDR at 4 s), the view model on a MainExecutor thread with
// the program's queues, and the stand-in NDI runtime, found through
// NDI_RUNTIME_DIR_V6, keeping copies of the frames it is sent. One session:
// the switch on, frames in order at the reference's rate with the colour
// text of their contract, the text rebuilt only at the colour switch, audio
// blocks at 48 kHz, a LUT for the outputs and for the preview only, a new
// join leaving the output off, and teardown.

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_SERVICE_PROGRAM)

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/outputs/player_outputs.hpp"
#include "app/app_test_support.hpp"
#include "app/support/player_model_parts.hpp"
#include "app/support/player_fake_ndi_runtime.hpp"
#include "app_e2e/join_e2e_session.hpp"
#include "capture/qel_ndi_sender.hpp"
#include "color/video_color_signal.hpp"
#include "media/audio_player.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/ndi/ndi_records.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/child_process.hpp"
#include "support/future_wait.hpp"
#include "support/video_material.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// A P216 copy (16-bit Y' plane, then 16-bit interleaved Cb Cr at half
// width) as the 'x422' picture it is laid out like.
std::shared_ptr<platform::PixelBuffer> ndiE2EPicture(const qel::test::FakeNdiVideoRecord& record) {
  const int width = record.frame.width;
  const int height = record.frame.height;
  if (record.frame.fourCC != platform::kNDIFourCCP216 || width < 2 || height < 2) return nullptr;
  const std::size_t stride = std::size_t(record.frame.lineStrideInBytes);
  if (stride < std::size_t(width) * 2 || record.pixels.size() < stride * std::size_t(height) * 2) return nullptr;
  auto created = platform::PixelBuffer::create(platform::fourCC("x422"), width, height);
  if (!created) return nullptr;
  std::shared_ptr<platform::PixelBuffer> picture = std::move(*created);
  for (std::size_t plane = 0; plane < 2; ++plane) {
    for (int y = 0; y < height; ++y) {
      auto row = picture->row(plane, y);
      const auto* from = record.pixels.data() + stride * (plane * std::size_t(height) + std::size_t(y));
      std::memcpy(row.data(), from, std::min(row.size(), stride));
    }
  }
  return picture;
}

// Threads of this process whose name begins with `prefix`.
std::size_t ndiE2EThreadsNamed(const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.starts_with(prefix)) ++count;
  }
  return count;
}

// A table that makes every colour mid grey: a graded picture is flat at the
// code of 0.5 whatever the arithmetic between, so what was sent shows
// whether the table reached it.
std::string ndiE2EGreyCube(int size) {
  std::string text = "LUT_3D_SIZE " + std::to_string(size) + "\n";
  for (int entry = 0; entry < size * size * size; ++entry) text += "0.5 0.5 0.5\n";
  return text;
}

// The smallest and largest luma code of a copy, on the 10-bit scale (an
// 8-bit UYVY code times 4).
std::optional<std::pair<int, int>> ndiE2ELumaRange(const qel::test::FakeNdiVideoRecord& record) {
  const int width = record.frame.width;
  const int height = record.frame.height;
  const auto stride = std::size_t(record.frame.lineStrideInBytes);
  if (record.frame.fourCC == platform::kNDIFourCCUYVY) {
    if (width < 2 || stride < std::size_t(width) * 2 || record.pixels.size() < stride * std::size_t(height))
      return std::nullopt;
    int low = 1023;
    int high = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int code = record.pixels[stride * std::size_t(y) + std::size_t(x) * 2 + 1] * 4;
        low = std::min(low, code);
        high = std::max(high, code);
      }
    return std::pair(low, high);
  }
  const auto picture = ndiE2EPicture(record);
  if (!picture) return std::nullopt;
  int low = 1023;
  int high = 0;
  for (int y = 0; y < picture->height(); ++y) {
    const auto row = picture->row(0, y);
    for (std::size_t x = 0; x + 1 < row.size(); x += 2) {
      const int code = (row[x] | (row[x + 1] << 8)) >> 6;
      low = std::min(low, code);
      high = std::max(high, code);
    }
  }
  return std::pair(low, high);
}

// What the runtime was sent, read as it comes: every frame's number (from
// its copy, while the runtime still keeps it), rate, format and colour text.
struct NdiE2EFrame {
  std::optional<std::uint32_t> number;
  std::int32_t rateNumerator = 0;
  std::int32_t rateDenominator = 0;
  std::uint32_t fourCC = 0;
  std::string metadata;
  std::optional<std::pair<int, int>> lumaRange;
};

class NdiE2ERecorder {
 public:
  explicit NdiE2ERecorder(const qel::test::FakeNdiClient& fake) : fake_(fake) {}

  void poll() {
    const auto seen = fake_.snapshot();
    for (std::size_t i = frames.size(); i < seen.videoFrames.size(); ++i) {
      const auto& record = seen.videoFrames[i];
      NdiE2EFrame frame{std::nullopt, record.frame.frameRateNumerator, record.frame.frameRateDenominator,
                        record.frame.fourCC, record.metadata, std::nullopt};
      if (const auto picture = ndiE2EPicture(record)) frame.number = test_support::readFrameNumber(*picture);
      frame.lumaRange = ndiE2ELumaRange(record);
      frames.push_back(std::move(frame));
    }
    audio = seen.audioFrames;
    sends = seen.sends;
  }

  std::vector<NdiE2EFrame> frames;
  std::vector<qel::test::FakeNdiAudioRecord> audio;
  std::vector<qel::test::FakeNdiSendRecord> sends;

 private:
  const qel::test::FakeNdiClient& fake_;
};

class NdiE2EPlayer {
 public:
  explicit NdiE2EPlayer(const std::string& baseURL) {
    thread_ = std::thread([this] { main_.run(); });
    auto runtime = test_support::runOnLoop(main_, [this] { return PlayerRuntime::standard(main_); });
    runtime.makeRenderer = [this]() -> std::shared_ptr<PlayerRenderer> { return renderer_; };
    runtime.makeAudioPlayer = [this](const media::AudioPlayer::Options& options) {
      media::AudioPlayer::Environment environment;
      environment.stateQueue = speakerQueue_;
      environment.backend = &speaker_;
      return media::AudioPlayer::create(options, std::move(environment));
    };
    model = test_support::runOnLoop(main_, [&] {
      return test::PlayerModelParts::create(runtime, baseURL, std::make_shared<platform::MemoryKeyValueStore>());
    });
  }
  ~NdiE2EPlayer() {
    test_support::runOnLoop(main_, [this] {
      model->session().disconnect();
      model.reset();
      return 0;
    });
    std::this_thread::sleep_for(50ms);
    main_.stop();
    thread_.join();
  }

  template <class F>
  auto onMain(F work) {
    return test_support::runOnLoop(main_, std::move(work));
  }
  void join() {
    onMain([this] {
      model->published().roomKey.set("dev");
      model->published().streamCode.set("1234");
      model->session().connect();
      return 0;
    });
  }
  bool playing() {
    return onMain([this] {
      const auto& state = model->published();
      return !state.isConnectingToStream.value() && !model->session().state().connectionTask &&
             state.connectionState.value() == core::ConnectionState::connected();
    });
  }

  std::shared_ptr<test::PlayerModelParts> model;

 private:
  std::shared_ptr<test::RecordingRenderer> renderer_ = std::make_shared<test::RecordingRenderer>();
  platform::MainExecutor main_;
  std::thread thread_;
  std::shared_ptr<platform::SerialQueue> speakerQueue_ =
      std::make_shared<platform::SerialQueue>("com.qel.test.ndi-speaker");
  platform::audio::VirtualAudioDevice speaker_{*speakerQueue_};
};

TEST(PlayerNdiOutputEndToEnd, FramesAndAudioReachTheRuntimeAsTheSettingsSay) {
  const auto& fake = test::playerFakeNdiRuntime();
  ASSERT_TRUE(fake.valid()) << capture::QELNDIManager::shared().loadError().value_or("");
  fake.reset();
  fake.setCapture(qel::test::FakeNdiCapture::copy);

  JoinE2ESession session;
  ASSERT_TRUE(session.ready());
  session.publisherOptions = {"--codec", "hevc", "--transfer",          "pq", "--size",    "640x360",
                              "--rate",  "60",   "--keyframe-interval", "60", "--threads", "1",
                              "--quiet", "--at", "4:transfer=sdr"};
  session.startPublisher();
  session.folder.write("look.cube", ndiE2EGreyCube(17));
  NdiE2ERecorder seen(fake);
  {
    NdiE2EPlayer player(session.baseURL);
    player.join();
    ASSERT_TRUE(qel::test::eventually([&] { return player.playing(); }, 15s));
    // The stream's description names the rate the frames go out at.
    ASSERT_TRUE(qel::test::eventually(
        [&] {
          return player.model->videoRoad().state().with(
              [](PlayerVideoState& video) { return video.reviewSourceReference.has_value(); });
        },
        5s));
    player.onMain([&] {
      player.model->outputs().applyNDIOutputEnabled();
      return 0;
    });
    ASSERT_TRUE(player.onMain([&] { return player.model->published().isNDIOutputEnabled.value(); }));

    // Until the colour switch has gone out and a second of SDR after it
    // (half a minute or more on a machine whose cores are all taken).
    const auto sdr = PlayerOutputs::ndiColorInfo({core::VTColorPrimaries::bt709, core::VTTransferFunction::bt709,
                                                    core::VTMatrixCoefficients::bt709, core::SignalRange::video});
    const auto pq = PlayerOutputs::ndiColorInfo({core::VTColorPrimaries::bt2020, core::VTTransferFunction::pq,
                                                   core::VTMatrixCoefficients::bt2020nc, core::SignalRange::video});
    std::size_t firstSDR = 0;
    ASSERT_TRUE(qel::test::eventually(
        [&] {
          seen.poll();
          for (std::size_t i = 0; i < seen.frames.size(); ++i)
            if (seen.frames[i].metadata == sdr) {
              firstSDR = i;
              return seen.frames.size() > i + 30;
            }
          return false;
        },
        90s))
        << seen.frames.size() << " frames, the last with "
        << (seen.frames.empty() ? std::string("nothing") : seen.frames.back().metadata);
    EXPECT_GE(ndiE2EThreadsNamed("external-"), 1U);  // the playout delivers on its queues
    const auto reference =
        player.model->videoRoad().state().with([](PlayerVideoState& video) { return video.reviewSourceReference; });
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->rateNumerator, 60);
    EXPECT_EQ(reference->rateDenominator, 1);
    std::optional<std::uint32_t> last;
    std::size_t numbered = 0;
    std::size_t textChanges = 0;
    for (std::size_t i = 0; i < seen.frames.size(); ++i) {
      const auto& frame = seen.frames[i];
      EXPECT_EQ(frame.rateNumerator, 60) << "frame " << i;
      EXPECT_EQ(frame.rateDenominator, 1);
      EXPECT_EQ(frame.metadata, i < firstSDR ? pq : sdr) << "frame " << i;
      if (i > 0 && frame.metadata != seen.frames[i - 1].metadata) ++textChanges;
      if (!frame.number) continue;
      ++numbered;
      if (last) EXPECT_GT(*frame.number, *last) << "frame " << i;
      last = frame.number;
    }
    EXPECT_EQ(textChanges, 1U);
    // A frame's number is read from the runtime's copy, which the runtime
    // lets go after a while: a test slowed by a loaded machine finds some
    // copies gone, so only the frames whose copy was read are counted.
    const auto read = std::ranges::count_if(seen.frames, [](const NdiE2EFrame& frame) { return frame.lumaRange.has_value(); });
    EXPECT_GT(read, 0);
    EXPECT_GT(numbered, std::size_t(read) * 9 / 10);
    // The colour text of the last contract, kept for the next frame.
    const auto cached =
        player.model->outputs().ndiOutputState().with([](PlayerNdiOutputState& ndi) { return ndi.ndiOutputFrameMetadata; });
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->xml, PlayerOutputs::ndiColorInfo(cached->color));
    EXPECT_EQ(cached->xml, sdr);

    // One block per 20 ms packet; the first may be cut where the output
    // started.
    ASSERT_GT(seen.audio.size(), 2U);
    for (std::size_t i = 0; i < seen.audio.size(); ++i) {
      const auto& block = seen.audio[i].frame;
      EXPECT_EQ(block.sampleRate, 48000);
      EXPECT_EQ(block.channels, 2);
      if (i == 0)
        EXPECT_LE(block.samples, 960);
      else
        EXPECT_EQ(block.samples, 960) << "block " << i;
    }

    // A table for the outputs changes what is sent; for the preview only it
    // does not.
    const auto ungradedFormat = seen.frames.back().fourCC;
    player.onMain([&] {
      player.model->outputs().setLUTScope(PlayerLUTScope::previewAndOutput);
      player.model->outputs().loadLUT(session.folder.path() / "look.cube");
      return 0;
    });
    // Graded frames are flat at 0.5 in BT.709 video range (64 + 876 / 2 on
    // the 10-bit scale), within 2 codes of what was sent (8-bit codes for
    // the 8-bit picture the graded frame becomes). Grading runs on the GPU (a software one in CI), so
    // few frames keep their time: the playout drops the others.
    std::size_t from = seen.frames.size();
    auto flat = [](const NdiE2EFrame& frame) {
      const int tolerance = frame.fourCC == platform::kNDIFourCCUYVY ? 2 * 4 : 2;
      return frame.lumaRange && frame.lumaRange->first >= 502 - tolerance && frame.lumaRange->second <= 502 + tolerance;
    };
    ASSERT_TRUE(qel::test::eventually(
        [&] {
          seen.poll();
          return seen.frames.size() > from + 1 && flat(seen.frames.back()) && flat(seen.frames[seen.frames.size() - 2]);
        },
        20s))
        << [&] {
             std::string text = std::to_string(seen.frames.size() - from) + " frames since:";
             for (std::size_t i = from; i < seen.frames.size(); ++i) {
               const auto& f = seen.frames[i];
               text += " [" + std::to_string(f.fourCC) + " " +
                       (f.lumaRange ? std::to_string(f.lumaRange->first) + "-" + std::to_string(f.lumaRange->second)
                                    : std::string("none")) +
                       " " + f.metadata + "]";
             }
             return text + " lut " +
                    std::to_string(player.onMain([&] { return player.model->published().lutEnabled.value(); })) +
                    " error " +
                    player.onMain([&] { return player.model->published().errorMessage.value(); }).value_or("none");
           }();
    EXPECT_EQ(player.onMain([&] { return player.model->published().errorMessage.value(); }), std::nullopt);
    player.onMain([&] {
      player.model->outputs().setLUTScope(PlayerLUTScope::previewOnly);
      return 0;
    });
    from = seen.frames.size();
    ASSERT_TRUE(qel::test::eventually(
        [&] {
          seen.poll();
          return seen.frames.size() > from + 10 && !flat(seen.frames.back());
        },
        20s));
    EXPECT_EQ(seen.frames.back().fourCC, ungradedFormat);
    EXPECT_TRUE(seen.frames.back().number);
    ASSERT_TRUE(seen.frames.back().lumaRange);
    EXPECT_GT(seen.frames.back().lumaRange->second - seen.frames.back().lumaRange->first, 200);

    // A new join: the old sender is gone and nothing is sent until the
    // switch is turned on again.
    player.onMain([&] {
      player.model->session().disconnect();
      return 0;
    });
    seen.poll();
    ASSERT_EQ(seen.sends.size(), 1U);
    EXPECT_TRUE(seen.sends[0].destroyed);
    player.join();
    ASSERT_TRUE(qel::test::eventually([&] { return player.playing(); }, 15s));
    seen.poll();
    from = seen.frames.size();
    std::this_thread::sleep_for(300ms);
    seen.poll();
    EXPECT_EQ(seen.frames.size(), from);
    EXPECT_FALSE(player.onMain([&] { return player.model->published().isNDIOutputEnabled.value(); }));
    player.onMain([&] {
      player.model->outputs().applyNDIOutputEnabled();
      return 0;
    });
    // On two loaded cores the output's first frames after it is turned back
    // on have taken over 5 s; the wait ends as soon as they are there.
    EXPECT_TRUE(qel::test::eventually(
        [&] {
          seen.poll();
          return seen.frames.size() > from + 10;
        },
        60s));
  }
  // Teardown with the output on ended its sender and left no thread of ours.
  seen.poll();
  ASSERT_EQ(seen.sends.size(), 2U);
  EXPECT_TRUE(seen.sends[1].destroyed);
  // The playout's delivery queues (the process's shared pools stay).
  EXPECT_TRUE(qel::test::eventually([&] { return ndiE2EThreadsNamed("external-") == 0; }, 10s));
}

}  // namespace
}  // namespace qel::app

#endif
