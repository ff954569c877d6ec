// The CIE colour field's render (clipped to the spectral locus by a scanline
// fill) against a bare loop that fills the same 512 × 576 pixels with the
// display colour and no clip: the clip must add little, since the render
// runs once per width, off the interface thread.
//
// One repaint of a 440 × 1000 scopes panel (four tiles with graticules,
// traces and titles, and the full readout) against drawing the same four
// trace images alone with QPainter, both into a QImage on the offscreen
// platform: the panel's own drawing must stay within three times the bare
// image draws, and under a tenth of the 12 Hz publish interval.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <memory>

#include "app/scopes/cie_colour_field.hpp"
#include "app/scopes/player_scope_tile_model.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/scopes/player_scope_panel.hpp"
#include "app/widgets/scopes/player_scope_tile.hpp"
#include "platform/media/rgba8_image.hpp"
#include "bench_support.hpp"
#include "color/scopes/video_scope_cie.hpp"

namespace {

constexpr int kFieldWidth = 512;

// Fills one buffer again and again with the display colour at each pixel's centre, calling
// displayColor for every pixel, even those outside the spectral locus. The buffer is allocated
// before the timed loop, so the figure holds colour arithmetic and writes alone.
void BM_BareFieldLoop(benchmark::State& state) {
  const int width = kFieldWidth;
  const int height = qel::app::CIEColourField::heightFor(width);
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (auto _ : state) {
    for (int row = 0; row < height; ++row) {
      // Rows run downwards while y runs upwards, hence the 1 minus. At the header's 576 rows, row
      // 0 gives y = (1 - 0.5 / 576) * 0.9, about 0.8992, and the last row about 0.0008. Columns
      // cover x from 0 to 0.8 in the same way.
      const double y = (1 - (row + 0.5) / height) * 0.9;
      std::uint8_t* line = pixels.data() + std::size_t(row) * width * 4;
      for (int column = 0; column < width; ++column) {
        const auto rgb = qel::color::VideoScopeCIE::displayColor((column + 0.5) * 0.8 / width, y);
        std::uint8_t* pixel = line + 4 * column;
        // Adding 0.5 before floor rounds to the nearest code: a component of 0.3 gives 30.6, then
        // 31, and 1.0 gives 102.
        pixel[0] = std::uint8_t(std::floor(102 * rgb[0] + 0.5));
        pixel[1] = std::uint8_t(std::floor(102 * rgb[1] + 0.5));
        pixel[2] = std::uint8_t(std::floor(102 * rgb[2] + 0.5));
        pixel[3] = 255;
      }
    }
    // Nothing reads the pixels, so without these two calls the optimiser could drop the writes
    // being timed.
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareFieldLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_RenderField(benchmark::State& state) {
  for (auto _ : state) {
    auto image = qel::app::CIEColourField::render(kFieldWidth);
    // SkipWithError only marks the run as failed and does not leave the function, so the return
    // must follow before image is dereferenced.
    if (!image) {
      state.SkipWithError("the render yielded no image");
      return;
    }
    benchmark::DoNotOptimize(image->bytes().data());
  }
}
BENCHMARK(BM_RenderField)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// ---- The scopes panel

using qel::color::VideoScopeKind;
constexpr int kPanelWidth = 440;
constexpr int kPanelHeight = 1000;
// The order matters: traceDraws uses the slot number as an index here, so these must match the
// first four slots that PanelRig sets.
constexpr VideoScopeKind kPanelKinds[] = {VideoScopeKind::waveform, VideoScopeKind::vectorscope,
                                          VideoScopeKind::parade, VideoScopeKind::cie};

std::shared_ptr<const qel::platform::Rgba8Image> traceImage(int width, int height, std::uint8_t seed) {
  auto image = qel::platform::Rgba8Image::create(width, height);
  const std::span<std::uint8_t> bytes = image->bytes();
  // With seed 40 the bytes run 40, 71, 102, 133 and so on. Alpha varies along with the colours, so
  // drawing a trace has to blend rather than just copy.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t((i * 31 + seed) & 0xff);
  return std::make_shared<const qel::platform::Rgba8Image>(std::move(*image));
}

// Builds the same content at every call. PanelRig and traceDraws each call it, and the comparison
// relies on both getting identical trace images.
qel::app::PlayerScopeFeed::Snapshot panelFeed() {
  qel::color::VideoScopeFrame frame;
  frame.traceAvailable = true;
  frame.depth = 10;
  frame.signal = qel::color::VideoScopeSignal{};
  frame.signal->depth = 10;
  frame.signal->primaries = qel::color::trianglePoints(qel::color::VideoScopeGamut::rec709);
  std::uint8_t seed = 0;
  // The seeds become 40, 80, 120 and 160, so each kind has different bytes. A seventh kind would
  // wrap round to 24.
  for (const VideoScopeKind kind : kPanelKinds) frame.images[kind] = traceImage(256, 256, seed += 40);
  qel::color::VideoScopeReadout readout;
  readout.minLumaCode = 64;
  readout.maxLumaCode = 940;
  frame.readout = readout;
  return {.frame = frame, .signal = std::nullopt, .showingStill = false, .isFullRange = false};
}

// Member order carries the lifetimes: window is destroyed before bridge, and it deletes panel as
// its child, so the bridge the panel was built on outlives it. The panel pointer itself owns
// nothing.
struct PanelRig {
  qel::app::UiStateBridge bridge;
  qel::app::PlayerScopePanel* panel = nullptr;
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QImage target{kPanelWidth, kPanelHeight, QImage::Format_ARGB32_Premultiplied};

  PanelRig() {
    auto state = std::make_shared<qel::app::PlayerUiState>();
    state->scopes.enabled = true;
    state->scopes.slots = {VideoScopeKind::waveform, VideoScopeKind::vectorscope, VideoScopeKind::parade,
                           VideoScopeKind::cie,      VideoScopeKind::histogram,   VideoScopeKind::diamond};
    state->scopes.desktopCount = 4;
    state->scopes.dockedSlotIndices = {0, 1, 2, 3};
    state->scopes.guides = {qel::color::VideoScopeGamut::rec709};
    state->scopeFeed = panelFeed();
    // The state goes in, and queued events run, before the panel is constructed on the bridge.
    bridge.sink()(state);
    QCoreApplication::processEvents();
    panel = new qel::app::PlayerScopePanel(bridge, nullptr, qel::app::PlayerScopeArrangement::stacked, false, false,
                                           std::nullopt, nullptr, nullptr, window.get());
    // Must be set before show(): the widgets then count as visible and get laid out without a
    // window appearing.
    window->setAttribute(Qt::WA_DontShowOnScreen, true);
    window->resize(kPanelWidth, kPanelHeight);
    panel->resize(kPanelWidth, kPanelHeight);
    window->show();
    // Runs pending layout events, so the tiles have their sizes before traceDraws measures them.
    QCoreApplication::processEvents();
  }
};

// Made on first use and released by main while the application lives.
std::unique_ptr<PanelRig>& panelRigSlot() {
  static std::unique_ptr<PanelRig> rig;
  return rig;
}

// Both panel benchmarks share this rig, and so the same layout and target image. It creates
// widgets, so the first call needs a live QApplication.
PanelRig& panelRig() {
  if (!panelRigSlot()) panelRigSlot() = std::make_unique<PanelRig>();
  return *panelRigSlot();
}

// Where each tile's trace lands, and its image, as the panel draws them.
struct TraceDraw {
  QRectF rect;
  QImage image;
};

std::vector<TraceDraw> traceDraws(PanelRig& rig) {
  std::vector<TraceDraw> draws;
  const auto feed = panelFeed();
  for (int slot = 0; slot < 4; ++slot) {
    const qel::app::PlayerScopeTile* tile = rig.panel->tile(slot);
    // A missing tile or trace rectangle shortens the list instead of failing here;
    // BM_TraceImagesAlone checks for exactly four.
    if (!tile) continue;
    const QWidget& plot = tile->plot();
    const auto rect = qel::app::PlayerScopeTileModel::traceRect(kPanelKinds[slot],
                                                                 {double(plot.width()), double(plot.height())});
    if (!rect) continue;
    // traceRect is relative to the plot, so the plot's origin within the panel is added: an origin
    // x of 10 and a rect x of 4 draw at 14.
    const QPointF origin = plot.mapTo(rig.panel, QPoint(0, 0));
    const auto& source = *feed.frame->images.at(kPanelKinds[slot]);
    const auto bytes = source.bytes();
    QImage image(bytes.data(), source.width(), source.height(), qsizetype(source.bytesPerRow()),
                 QImage::Format_RGBA8888);
    // The QImage above only borrows the feed's bytes, and feed dies when this function returns.
    // copy() gives the list pixels of its own.
    draws.push_back({QRectF(origin.x() + rect->x, origin.y() + rect->y, rect->width, rect->height), image.copy()});
  }
  return draws;
}

void BM_TraceImagesAlone(benchmark::State& state) {
  PanelRig& rig = panelRig();
  const auto draws = traceDraws(rig);
  if (draws.size() != 4) {
    state.SkipWithError("the panel laid out fewer than four traces");
    return;
  }
  for (auto _ : state) {
    // BM_PanelRepaint makes the same fill, so its cost is on both sides. It also stops translucent
    // traces building up over iterations.
    rig.target.fill(Qt::black);
    QPainter painter(&rig.target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    for (const TraceDraw& draw : draws) painter.drawImage(draw.rect, draw.image);
    painter.end();
    benchmark::DoNotOptimize(rig.target.constBits());
  }
}
BENCHMARK(BM_TraceImagesAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_PanelRepaint(benchmark::State& state) {
  PanelRig& rig = panelRig();
  // A panel lacking a tile or the readout would repaint faster and flatter the ratio, so it is
  // refused.
  if (rig.panel->tileCount() != 4 || !rig.panel->readout()) {
    state.SkipWithError("the panel shows fewer than four tiles or no readout");
    return;
  }
  for (auto _ : state) {
    rig.target.fill(Qt::black);
    QPainter painter(&rig.target);
    // DrawChildren without DrawWindowBackground leaves the black fill as the backdrop, as in the
    // baseline. The empty region means the whole panel.
    rig.panel->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    painter.end();
    benchmark::DoNotOptimize(rig.target.constBits());
  }
}
BENCHMARK(BM_PanelRepaint)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so this has to come first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // The order fixes the indices of seconds in the callback below: 0 and 1 form the field ratio, 2
  // and 3 the panel ratio.
  static const char* const names[] = {"BM_BareFieldLoop", "BM_RenderField", "BM_TraceImagesAlone",
                                      "BM_PanelRepaint"};
  const int status = qel::bench::runBenchmarks(
      argc, argv, names,
      "ratio cie-field-512: not measured (a benchmark failed or was filtered out) (goal >= 0.8)\n"
      "ratio scope-panel-repaint: not measured (a benchmark failed or was filtered out) (goal >= 0.33)",
      [](const std::array<double, 4>& seconds) {
        // Both ratios put the baseline on top, so higher is better: a 4 ms bare loop against a 5
        // ms render gives 0.80. The callback only prints, so a missed goal does not change status
        // here.
        const double bareMs = seconds[0] * 1000;
        const double renderMs = seconds[1] * 1000;
        std::printf("ratio cie-field-512: %.2f (goal >= 0.8), render(512) %.2f ms, bare loop %.2f ms\n",
                    bareMs / renderMs, renderMs, bareMs);
        const double imagesMs = seconds[2] * 1000;
        const double panelMs = seconds[3] * 1000;
        // Images at 2 ms and a repaint at 6 ms give 0.33, the threefold limit. The 8.3 ms is a
        // tenth of the 83.3 ms between publishes at 12 Hz.
        std::printf(
            "ratio scope-panel-repaint: %.2f (goal >= 0.33), panel repaint %.2f ms (must stay under 8.3 ms), "
            "trace images alone %.2f ms\n",
            imagesMs / panelMs, panelMs, imagesMs);
      });
  std::fflush(stdout);
  // The slot is a function static, which would otherwise be destroyed after application, and
  // widgets must not outlive it.
  panelRigSlot().reset();
  return status;
}
