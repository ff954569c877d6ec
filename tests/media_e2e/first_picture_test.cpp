// The first picture, headless: decoded pattern frames go through the decode
// queue and the display-timed playout buffer, which answers 60 Hz ticks of a
// fake display on virtual time; each picture the buffer hands out is given
// to the video renderer, drawn into an off-screen view port on Mesa's
// software renderer and read back. The drawables must show every frame at
// the refresh the clock gave it, in order, with the colour patches where the
// CPU reference puts them.
//
// This test program stands in for the receive path (network arrival with
// jitter), the decoder (synthetic frames, or a real H.264 round trip) and
// the video view (the test owns the view port and draws on every tick).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codecs/video_decoder.hpp"
#include "codecs/video_encode_session.hpp"
#include "core/shared_bytes.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/gpu_video_render_reference.hpp"
#include "media/gpu_video_renderer.hpp"
#include "media/host_time.hpp"
#include "media/media_playback_clock.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "media/system_display_link_provider.hpp"
#include "media/video_playout_buffer.hpp"
#include "platform/display/fake_display_tick_source.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/sleep.hpp"
#include "publish/frame_pattern.hpp"
#include "support/gpu_test_context.hpp"
#include "support/pattern_frames.hpp"

namespace qel::media {
namespace {

using namespace std::chrono_literals;
namespace p = platform;
namespace gpu = platform::gpu;
using p::MediaTime;
using test_support::PatternColour;
using test_support::PatternFrameSpec;

constexpr std::int64_t kFirstPictureNs = 1'000'000'000;
constexpr double kFirstPictureRefresh = 1.0 / 60.0;

// ---- Reading a drawable back ---------------------------------------------

struct FirstPicturePixels {
  int width = 0;
  int height = 0;
  bool unorm = true;  // stored as [0, 1] codes; else half floats, unclamped
  std::vector<std::array<double, 3>> rgb;

  const std::array<double, 3>& at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

FirstPicturePixels firstPictureReadBack(gpu::GpuCommandQueue& queue, const gpu::GpuTexture& texture) {
  FirstPicturePixels pixels{
      static_cast<int>(texture.width()),
      static_cast<int>(texture.height()),
      texture.format() == gpu::GpuTextureFormat::rgba8 || texture.format() == gpu::GpuTextureFormat::rgb10a2,
      {}};
  auto bytes = queue.sync([&] { return texture.read(); });
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return pixels;
  const std::size_t count = static_cast<std::size_t>(pixels.width) * pixels.height;
  pixels.rgb.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::array<double, 3> c{};
    switch (texture.format()) {
      case gpu::GpuTextureFormat::rgba8:
        for (int k = 0; k < 3; ++k) c[k] = std::to_integer<int>((*bytes)[4 * i + k]) / 255.0;
        break;
      case gpu::GpuTextureFormat::rgb10a2: {
        std::uint32_t word = 0;
        std::memcpy(&word, &(*bytes)[4 * i], 4);
        for (int k = 0; k < 3; ++k) c[k] = ((word >> (10 * k)) & 1023u) / 1023.0;
        break;
      }
      default: {
        std::uint16_t half[4];
        std::memcpy(half, &(*bytes)[8 * i], 8);
        for (int k = 0; k < 3; ++k) c[k] = gpu::halfToFloat(half[k]);
        break;
      }
    }
    pixels.rgb.push_back(c);
  }
  return pixels;
}

// The frame number burnt into a drawn picture: its blocks are black or
// white, so the BT.709 luma of the drawn colour tells them apart whatever
// the chroma under them and the transfer it was shown through.
std::optional<std::uint32_t> firstPictureFrameCode(const FirstPicturePixels& pixels) {
  return publish::readFrameCode(pixels.width, pixels.height, 8, [&](int x, int y) {
    const auto& c = pixels.at(x, y);
    return static_cast<int>(std::lround(255 * (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2])));
  });
}

// Worst distance, over the inner samples of every patch, between the drawn
// colour and the CPU reference for the patch's code values.
double firstPicturePatchError(const FirstPicturePixels& pixels, const ConvertParamsStruct& params, bool tenBit,
                              std::string* where) {
  const auto layout = publish::patchLayout(pixels.width, pixels.height);
  if (!layout) {
    *where = "no patches at this size";
    return 1e9;
  }
  const double scale = tenBit ? 4 : 1;
  double worst = 0;
  const auto& patches = publish::programmePatches();
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const auto& patch = patches[i];
    const auto encoded =
        GpuVideoRenderReference::yCbCrToRGB(params, patch.y * scale, patch.cb * scale, patch.cr * scale);
    auto want = GpuVideoRenderReference::present(params, encoded);
    if (pixels.unorm) {
      for (auto& v : want) v = std::clamp(v, 0.0, 1.0);
    }
    // Two samples in from each edge: chroma of the neighbour never reaches.
    const int left = static_cast<int>(i) * layout->width;
    for (int y = layout->top + 2; y < layout->top + layout->height - 2; ++y) {
      for (int x = left + 2; x < left + layout->width - 2; ++x) {
        for (int k = 0; k < 3; ++k) {
          // Half floats: relative to the value, as float against double.
          const double error = std::abs(pixels.at(x, y)[k] - want[k]) / (pixels.unorm ? 1 : std::max(1.0, want[k]));
          if (error > worst) {
            worst = error;
            *where = "patch " + std::to_string(i) + " at (" + std::to_string(x) + ", " + std::to_string(y) +
                     ") channel " + std::to_string(k) + ": " + std::to_string(pixels.at(x, y)[k]) + " instead of " +
                     std::to_string(want[k]);
          }
        }
      }
    }
  }
  return worst;
}

// ---- The pipeline ----------------------------------------------------------

// Decoded pictures, one per source frame, whatever made them.
using FirstPictureSource = std::function<std::shared_ptr<p::PixelBuffer>(std::uint32_t frame)>;

struct FirstPictureHandOut {
  std::int64_t refresh = 0;
  std::uint32_t frame = 0;
  double target = 0;  // host seconds of the refresh
  double due = 0;     // host seconds the clock gives the frame's pts
};

// What the display shows for a refresh: the frame the drawable presented at
// that tick carries, when one was presented.
struct FirstPictureShown {
  std::int64_t refresh = 0;
  std::uint32_t handedOut = 0;
  std::optional<std::uint32_t> code;
  std::uint64_t presents = 0;  // drawables presented during the tick
};

// Frames leave the sender at their pts and arrive 30 ms ± 15 ms later, in
// order; each is decoded (4 ms) in the bounded decode queue and enters the
// display-timed playout buffer. A fake 60 Hz display ticks on the display
// link, whose handler asks the buffer for the refresh's picture and hands it
// to `present`. Everything runs on one virtual-time loop.
class FirstPictureRig {
 public:
  using Present = std::function<void(const std::shared_ptr<p::PixelBuffer>& picture, std::int64_t refresh,
                                     const MediaTime& target)>;

  FirstPictureRig(p::ManualExecutor& loop, int rate, FirstPictureSource source, Present present)
      : rate_(rate),
        source_(std::move(source)),
        present_(std::move(present)),
        loop_(loop),
        random_(static_cast<std::uint64_t>(rate) * 7919),
        clock_(std::make_shared<MediaPlaybackClock>(0.2, loop_.clocks())),
        queue_(BoundedAsyncFrameQueue::create(loop_, 9, true)),
        buffer_(22, clock_, VideoPlayoutPolicy::displayTimed, 0.05),
        sources_(std::make_shared<p::FakeDisplayTickSourceFactory>(
            loop_, std::vector<p::FakeDisplay>{{p::DisplayId{1}, p::RefreshPeriod{1, 60, false}}},
            p::FakeDisplayBehaviour{.jitter = 1ms})),
        link_(std::make_shared<SystemDisplayLinkProvider>(sources_, DisplayLinkQueues{loop_, loop_})) {
    startNs_ = nowNs();
  }

  // Work still queued on the shared loop finds the rig gone and does nothing.
  ~FirstPictureRig() {
    link_->stop();
    *alive_ = false;
  }

  p::ManualExecutor& loop() { return loop_; }
  const std::vector<FirstPictureHandOut>& handOuts() const { return handOuts_; }
  std::int64_t framesSent() const { return nextFrame_; }

  // Runs `duration` of virtual time from the first frame's departure.
  void run(p::Duration duration) {
    link_->setFrameCallback([this, alive = alive_] {
      if (*alive) tick();
    });
    scheduleArrival(0, startNs_);
    link_->start();
    loop_.advance(duration);
    link_->stop();
    // Let the decode queue's last jobs end while the rig still exists.
    sending_ = false;
    loop_.advance(100ms);
  }

  // Stops sending after `frames` frames (the coded clip's length).
  void limitFrames(std::int64_t frames) { frameLimit_ = frames; }

 private:
  std::int64_t nowNs() const { return loop_.clocks().monotonicNow().time_since_epoch().count(); }

  MediaTime pts(std::int64_t frame) const { return MediaTime(frame, rate_); }

  std::int64_t arrivalNs(std::int64_t frame) {
    const double jitter = std::uniform_real_distribution<double>(-0.015, 0.015)(random_);
    const auto raw = startNs_ + static_cast<std::int64_t>((pts(frame).seconds() + 0.030 + jitter) * kFirstPictureNs);
    lastArrivalNs_ = std::max(lastArrivalNs_, raw);
    return lastArrivalNs_;
  }

  void scheduleArrival(std::int64_t frame, std::int64_t whenNs) {
    if (frameLimit_ && frame >= *frameLimit_) return;
    loop_.after(std::chrono::nanoseconds(std::max<std::int64_t>(whenNs - nowNs(), 0)), [this, frame, alive = alive_] {
      if (!*alive || !sending_) return;
      const MediaTime arrival = hostTimeOf(loop_.clocks().monotonicNow());
      nextFrame_ = frame + 1;
      auto picture = source_(static_cast<std::uint32_t>(frame));
      EXPECT_NE(picture, nullptr) << "frame " << frame;
      if (picture) frames_[picture.get()] = static_cast<std::uint32_t>(frame);
      const MediaTime framePts = pts(frame);
      queue_->enqueue(frame == 0, TaskPriority::userInitiated,
                      [this, picture, framePts, arrival]() -> asio::awaitable<void> {
                        co_await p::sleepFor(loop_, 4ms);  // decoding
                        if (picture) buffer_.enqueue(picture, framePts, arrival);
                      });
      scheduleArrival(frame + 1, arrivalNs(frame + 1));
    });
  }

  void tick() {
    const MediaTime target = link_->targetTimestamp();
    const std::int64_t refresh = refresh_++;
    auto picture = buffer_.frameForDisplay(target, kFirstPictureRefresh);
    if (picture) {
      const auto frame = frames_.at(picture.get());
      const MediaTime due = clock_->anchoredHostTime(pts(frame)).value_or(MediaTime::invalid());
      handOuts_.push_back({refresh, frame, target.seconds(), due.seconds()});
    }
    present_(picture, refresh, target);
  }

  const int rate_;
  const FirstPictureSource source_;
  const Present present_;
  p::ManualExecutor& loop_;
  std::mt19937_64 random_;
  std::shared_ptr<MediaPlaybackClock> clock_;
  std::shared_ptr<BoundedAsyncFrameQueue> queue_;
  VideoPlayoutBuffer buffer_;
  std::shared_ptr<p::FakeDisplayTickSourceFactory> sources_;
  std::shared_ptr<SystemDisplayLinkProvider> link_;
  std::map<const p::PixelBuffer*, std::uint32_t> frames_;
  std::int64_t startNs_ = 0;
  std::int64_t lastArrivalNs_ = 0;
  std::int64_t nextFrame_ = 0;
  std::optional<std::int64_t> frameLimit_;
  std::int64_t refresh_ = 0;
  bool sending_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<FirstPictureHandOut> handOuts_;
};

// ---- Coded material ----------------------------------------------------------

std::string firstPictureErrorText(const codecs::DecodingError& error) { return error.description(); }
std::string firstPictureErrorText(const auto&) { return "truncated bitstream"; }

std::shared_ptr<p::PixelBuffer> firstPictureCopy(const p::PixelBuffer& source) {
  auto made = p::PixelBuffer::create(source.pixelFormat(), source.width(), source.height());
  if (!made) return nullptr;
  std::shared_ptr<p::PixelBuffer> copy = std::move(*made);
  for (std::size_t plane = 0; plane < source.planeCount(); ++plane) {
    const std::size_t bytes = std::min(source.bytesPerRow(plane), copy->bytesPerRow(plane));
    for (int y = 0; y < source.planeHeight(plane); ++y) {
      std::memcpy(copy->row(plane, y).data(), source.row(plane, y).data(), bytes);
    }
  }
  source.attachments().propagateTo(copy->attachments());
  return copy;
}

// The pattern coded by the sender's H.264 encoder and decoded by the
// player's decoder, tagged as the stream signals it, with review references
// attached as the decode path does. Made once per program.
const std::vector<std::shared_ptr<p::PixelBuffer>>& firstPictureH264Frames(const PatternFrameSpec& spec, int count) {
  static const std::vector<std::shared_ptr<p::PixelBuffer>> frames = [&] {
    std::vector<std::shared_ptr<p::PixelBuffer>> decoded;
    codecs::VideoEncodeSettings settings;
    settings.width = spec.width;
    settings.height = spec.height;
    settings.frameRateNumerator = spec.rate;
    settings.bitrate = 2'000'000;
    auto session = codecs::VideoEncodeSession::create(settings);
    if (!session) {
      ADD_FAILURE() << session.error();
      return decoded;
    }
    std::vector<codecs::EncodedVideoUnit> units;
    for (int i = 0; i < count; ++i) {
      auto coded = (*session)->encode(i, false, [&](const std::array<codecs::EncodePlane, 3>& planes) {
        std::array<publish::PlaneView, 3> views;
        for (int k = 0; k < 3; ++k) views[k] = {planes[k].data, planes[k].stride, planes[k].width, planes[k].height};
        test_support::drawPatternPlanes(views, spec.width, 8, static_cast<std::uint32_t>(i));
      });
      if (!coded) {
        ADD_FAILURE() << coded.error();
        return decoded;
      }
      units.insert(units.end(), coded->begin(), coded->end());
    }
    auto rest = (*session)->flush();
    if (rest) units.insert(units.end(), rest->begin(), rest->end());

    auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
    for (const auto& unit : units) {
      std::promise<codecs::VideoDecoder::Result> answer;
      decoder->decode(codecs::DecoderInputFrame{.data = core::makeSharedBytes(unit.data),
                                                .isKeyframe = unit.isKeyframe,
                                                .codec = codecs::DecoderCodec::h264,
                                                .timestamp = MediaTime(unit.frameNumber, spec.rate),
                                                .frameNumber = static_cast<std::uint64_t>(unit.frameNumber)},
                      {}, [&](codecs::VideoDecoder::Result result) { answer.set_value(std::move(result)); });
      auto future = answer.get_future();
      if (future.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the decoder never answered";
        return decoded;
      }
      auto result = future.get();
      if (!result || !*result) {
        ADD_FAILURE() << "frame " << unit.frameNumber << " did not decode: "
                      << (result ? std::string{"no picture"}
                                 : std::visit([](const auto& e) { return firstPictureErrorText(e); }, result.error()));
        return decoded;
      }
      // The decoder's pool holds a few dozen pictures; the clip is kept in
      // copies so that the decoder's own go back.
      auto picture = firstPictureCopy(**result);
      if (!picture) {
        ADD_FAILURE() << "no copy of frame " << unit.frameNumber;
        return decoded;
      }
      const auto frame = static_cast<std::uint32_t>(unit.frameNumber);
      attachReviewReference(test_support::patternReviewReference(frame, spec.rate, spec.width, spec.height), *picture);
      decoded.push_back(std::move(picture));
    }
    return decoded;
  }();
  return frames;
}

// ---- The screen --------------------------------------------------------------

// The off-screen view and what it showed, refresh by refresh.
class FirstPictureScreen {
 public:
  FirstPictureScreen(GpuVideoRenderer& renderer, p::ManualExecutor& loop, DrawableSize size)
      : renderer_(renderer),
        loop_(loop),
        port_(std::make_shared<OffscreenVideoViewPort>(renderer.commandQueue(), size)) {
    port_->setPresentedTimeSource([this](std::optional<double> requested) {
      const double time = requested.value_or(hostSecondsNow(loop_.clocks()));
      presentedTimes_.push_back(time);
      return time;
    });
  }

  const std::shared_ptr<OffscreenVideoViewPort>& port() const { return port_; }
  const std::vector<FirstPictureShown>& shown() const { return shown_; }
  const std::vector<double>& presentedTimes() const { return presentedTimes_; }
  double worstPatchError() const { return worstPatchError_; }
  const std::string& worstPatchWhere() const { return worstPatchWhere_; }
  const std::optional<std::uint32_t>& transferCode() const { return transferCode_; }

  // After the refresh's presenters have run: what reached the screen.
  void record(std::int64_t refresh, std::uint32_t handedOut, const std::shared_ptr<p::PixelBuffer>& lastPicture) {
    const auto presents = port_->presentedCount() - presentsSoFar_;
    presentsSoFar_ = port_->presentedCount();
    FirstPictureShown shown{refresh, handedOut, std::nullopt, presents};
    if (presents > 0 && lastPicture) {
      const auto pixels = firstPictureReadBack(*renderer_.commandQueue(), *port_->lastPresentedTexture());
      shown.code = firstPictureFrameCode(pixels);
      checkPatches(pixels, *lastPicture);
    }
    shown_.push_back(shown);
  }

 private:
  void checkPatches(const FirstPicturePixels& pixels, const p::PixelBuffer& picture) {
    const bool tenBit = GpuVideoRenderParams::yCbCrBitDepth(picture.pixelFormat()) == 10;
    const auto params = renderer_.makeConvertParams(picture, static_cast<std::uint32_t>(pixels.width),
                                                    static_cast<std::uint32_t>(pixels.height), false);
    transferCode_ = params.transferFunction;
    std::string where;
    const double error = firstPicturePatchError(pixels, params, tenBit, &where);
    if (error > worstPatchError_) {
      worstPatchError_ = error;
      worstPatchWhere_ = where;
    }
  }

  GpuVideoRenderer& renderer_;
  p::ManualExecutor& loop_;
  std::shared_ptr<OffscreenVideoViewPort> port_;
  std::uint64_t presentsSoFar_ = 0;
  std::vector<FirstPictureShown> shown_;
  std::vector<double> presentedTimes_;
  double worstPatchError_ = 0;
  std::string worstPatchWhere_;
  std::optional<std::uint32_t> transferCode_;
};

// ---- The tests -----------------------------------------------------------------

class FirstPictureTest : public gpu::testing::GpuTest {
 protected:
  static void TearDownTestSuite() {
    renderer_.reset();
    loop_.reset();
    GpuTest::TearDownTestSuite();
  }

  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!renderer_) {
      // One loop for the whole program: the renderer keeps its clocks, and
      // the shaders compile once (slow on the software renderer under the
      // sanitizers).
      loop_ = std::make_shared<p::ManualExecutor>();
      renderer_ = GpuVideoRenderer::create({.shareWith = &context()});
      ASSERT_NE(renderer_, nullptr);
      renderer_->waitForPipelines();
    }
    ASSERT_TRUE(renderer_->pipelinesReady());
    renderer_->resetPresentation();
  }

  struct Run {
    int rate = 30;
    PatternFrameSpec spec{};
    p::Duration duration = 3s;
    std::optional<std::int64_t> frameLimit{};
  };

  // Feeds `source` through the pipeline and shows each handed-out picture.
  static std::unique_ptr<FirstPictureScreen> play(const Run& run, const FirstPictureSource& source,
                                                  std::vector<FirstPictureHandOut>& handOuts) {
    auto screen = std::make_unique<FirstPictureScreen>(
        *renderer_, *loop_, DrawableSize{static_cast<double>(run.spec.width), static_cast<double>(run.spec.height)});
    std::shared_ptr<p::PixelBuffer> last;
    std::uint32_t lastFrame = 0;
    std::map<const p::PixelBuffer*, std::uint32_t> numbers;
    FirstPictureRig rig(
        *loop_, run.rate,
        [&](std::uint32_t frame) {
          auto picture = source(frame);
          if (picture) numbers[picture.get()] = frame;
          return picture;
        },
        [&](const std::shared_ptr<p::PixelBuffer>& picture, std::int64_t refresh, const MediaTime& target) {
          if (picture) {
            last = picture;
            lastFrame = numbers.at(picture.get());
            drawNow(*screen, picture, target);
          }
          screen->record(refresh, lastFrame, last);
        });
    if (run.frameLimit) rig.limitFrames(*run.frameLimit);
    rig.run(run.duration);
    handOuts = rig.handOuts();
    return screen;
  }

  // Until the presenters exist: the draw's steps by hand.
  static void drawNow(FirstPictureScreen& screen, const std::shared_ptr<p::PixelBuffer>& picture,
                      const MediaTime& target) {
    auto& r = *renderer_;
    auto& port = *screen.port();
    const auto contract = r.frameContract(*picture);
    const bool hdr = r.usesHDROutput(contract, false);
    const auto mastering = r.masteringData(*picture, contract);
    if (r.needsPresentationConfiguration(contract, hdr, mastering, std::nullopt, port)) {
      ASSERT_TRUE(r.configurePresentation(contract, hdr, *picture, port, std::nullopt, false, false, mastering));
    }
    auto drawable = port.nextDrawable();
    ASSERT_NE(drawable, nullptr);
    auto commandBuffer = r.commandQueue()->makeCommandBuffer();
    auto resources = std::make_shared<FrameResources>();
    ASSERT_TRUE(r.renderGpuPath(picture, *drawable, 1.0, *commandBuffer, *resources, std::nullopt).has_value());
    commandBuffer->addCompletedHandler([resources](const gpu::GpuCommandBuffer&) { resources->finish(); });
    drawable->presentAt(target.seconds());
    commandBuffer->commit();
  }

  // Every handed-out frame was presented at its own refresh, showing its
  // number, in order; refreshes that handed nothing out presented nothing.
  static void expectEveryFrameAtItsRefresh(const std::vector<FirstPictureHandOut>& handOuts,
                                           const FirstPictureScreen& screen, std::int64_t minimumFrames) {
    ASSERT_GE(static_cast<std::int64_t>(handOuts.size()), minimumFrames);
    std::map<std::int64_t, const FirstPictureHandOut*> byRefresh;
    for (const auto& h : handOuts) byRefresh[h.refresh] = &h;
    std::optional<std::uint32_t> previous;
    for (const auto& shown : screen.shown()) {
      const auto found = byRefresh.find(shown.refresh);
      if (found == byRefresh.end()) {
        EXPECT_EQ(shown.presents, 0u) << "refresh " << shown.refresh << " handed nothing out";
        continue;
      }
      const auto& handOut = *found->second;
      EXPECT_EQ(shown.presents, 1u) << "refresh " << shown.refresh << ", frame " << handOut.frame;
      EXPECT_EQ(shown.code, handOut.frame & 0xFFFFu) << "refresh " << shown.refresh;
      if (previous) EXPECT_GT(handOut.frame, *previous) << "refresh " << shown.refresh;
      previous = handOut.frame;
      // The clock gave the frame this refresh: its due time lies within the
      // buffer's display phase of the refresh (one refresh plus 0.75).
      EXPECT_LE(std::abs(handOut.target - handOut.due), 1.75 * kFirstPictureRefresh * 1.001 + 1e-6)
          << "refresh " << shown.refresh << ", frame " << handOut.frame;
    }
  }

  static inline std::shared_ptr<p::ManualExecutor> loop_;
  static inline std::shared_ptr<GpuVideoRenderer> renderer_;
};

TEST_F(FirstPictureTest, EveryFrameReachesTheScreenAtItsRefreshWithItsPatchColours) {
  struct Case {
    int rate;
    PatternColour colour;
    bool tenBit;
    std::optional<std::uint32_t> transferCode;  // the shader's on an SDR screen
    double tolerance;
  };
  const Case cases[] = {
      {25, PatternColour::bt709, false, std::nullopt, 2.0 / 255},
      {30, PatternColour::bt709, false, std::nullopt, 2.0 / 255},
      {60, PatternColour::bt709, false, std::nullopt, 2.0 / 255},
      {30, PatternColour::pq, true, 0u, 2.0 / 255},
      {25, PatternColour::hlg, true, 1u, 2.0 / 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " fps " + test_support::patternColourName(c.colour));
    const PatternFrameSpec spec{.tenBit = c.tenBit, .colour = c.colour, .rate = c.rate};
    std::vector<FirstPictureHandOut> handOuts;
    const auto screen = play(
        {.rate = c.rate, .spec = spec},
        [&](std::uint32_t frame) { return test_support::makePatternFrame(spec, frame); }, handOuts);
    expectEveryFrameAtItsRefresh(handOuts, *screen, c.rate * 2);
    EXPECT_LE(screen->worstPatchError(), c.tolerance) << screen->worstPatchWhere();
    if (c.transferCode) EXPECT_EQ(screen->transferCode(), c.transferCode);
  }
}

TEST_F(FirstPictureTest, AnH264StreamDecodedByThePlayersDecoderShowsTheSame) {
  const PatternFrameSpec spec{.rate = 30};
  constexpr int kFrames = 90;
  const auto& frames = firstPictureH264Frames(spec, kFrames);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  std::vector<FirstPictureHandOut> handOuts;
  const auto screen = play(
      {.rate = 30, .spec = spec, .duration = 3500ms, .frameLimit = kFrames},
      [&](std::uint32_t frame) { return frames.at(frame); }, handOuts);
  expectEveryFrameAtItsRefresh(handOuts, *screen, 60);
  // Flat patches survive the coding nearly unchanged.
  EXPECT_LE(screen->worstPatchError(), 6.0 / 255) << screen->worstPatchWhere();
}

}  // namespace
}  // namespace qel::media
