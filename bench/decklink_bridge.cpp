// The output bridge's cost over the bare pack: scheduling an 'x420' picture
// as a 'v210' frame on the simulated card (frame bytes not kept) against the
// shared converter's pack of the same picture into a buffer, interleaved in
// one run so that both see the same machine. Also counts the allocations the
// bridge makes per frame once its pool is warm: the card's own calls are
// left out of the count (the simulator keeps a journal; a driver has its
// own ways), so the figure is the bridge's and the converter's.
//
// Ends with:
//   ratio decklink-bridge-schedule: <p99 schedule ÷ p99 pack, 1080p> (goal <= 1.1), then the 2160p figure and
//   the allocations per frame
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/qel_decklink_device.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/media/pixel_format.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};
// Set while the card (the simulator) works: its allocations are not the
// bridge's.
thread_local bool insideCard = false;

}  // namespace

void* operator new(std::size_t size) {
  if (!insideCard) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace qel;
namespace dl = platform::decklink;
using Clock = std::chrono::steady_clock;

// Written `return CardScope(), call;`: the mark holds for the whole return
// expression.
struct CardScope {
  CardScope() { insideCard = true; }
  ~CardScope() { insideCard = false; }
};

// Pass-through layers over the simulator's device, output and frames that
// mark every call as the card's.
class MarkedFrame final : public dl::MutableVideoFrame {
 public:
  explicit MarkedFrame(std::shared_ptr<dl::MutableVideoFrame> inner) : inner_(std::move(inner)) {}
  std::int64_t GetWidth() override { return CardScope(), inner_->GetWidth(); }
  std::int64_t GetHeight() override { return CardScope(), inner_->GetHeight(); }
  std::int64_t GetRowBytes() override { return CardScope(), inner_->GetRowBytes(); }
  std::uint32_t GetPixelFormat() override { return CardScope(), inner_->GetPixelFormat(); }
  std::uint32_t GetFlags() override { return CardScope(), inner_->GetFlags(); }
  dl::DeckLinkResult SetFlags(std::uint32_t flags) override { return CardScope(), inner_->SetFlags(flags); }
  dl::DeckLinkResult SetTimecode(std::uint32_t format) override { return CardScope(), inner_->SetTimecode(format); }
  dl::DeckLinkResult SetTimecodeFromComponents(std::uint32_t format, std::uint8_t h, std::uint8_t m, std::uint8_t s,
                                               std::uint8_t f, std::uint32_t flags) override {
    return CardScope(), inner_->SetTimecodeFromComponents(format, h, m, s, f, flags);
  }
  std::shared_ptr<dl::VideoBuffer> QueryVideoBuffer() override;
  std::shared_ptr<dl::MetadataExtensions> QueryMetadataExtensions() override;
  const std::shared_ptr<dl::MutableVideoFrame>& inner() const { return inner_; }

 private:
  std::shared_ptr<dl::MutableVideoFrame> inner_;
};

class MarkedBuffer final : public dl::VideoBuffer {
 public:
  explicit MarkedBuffer(std::shared_ptr<dl::VideoBuffer> inner) : inner_(std::move(inner)) {}
  dl::DeckLinkResult StartAccess(std::uint32_t flags) override { return CardScope(), inner_->StartAccess(flags); }
  dl::DeckLinkResult EndAccess(std::uint32_t flags) override { return CardScope(), inner_->EndAccess(flags); }
  dl::DeckLinkResult GetBytes(void*& bytes) override { return CardScope(), inner_->GetBytes(bytes); }

 private:
  std::shared_ptr<dl::VideoBuffer> inner_;
};

class MarkedMetadata final : public dl::MetadataExtensions {
 public:
  explicit MarkedMetadata(std::shared_ptr<dl::MetadataExtensions> inner) : inner_(std::move(inner)) {}
  dl::DeckLinkResult SetInt(dl::ItemId id, std::int64_t value) override {
    return CardScope(), inner_->SetInt(id, value);
  }
  dl::DeckLinkResult SetFloat(dl::ItemId id, double value) override { return CardScope(), inner_->SetFloat(id, value); }

 private:
  std::shared_ptr<dl::MetadataExtensions> inner_;
};

// A card hands out its interfaces from its own memory.
std::shared_ptr<dl::VideoBuffer> MarkedFrame::QueryVideoBuffer() {
  const CardScope card;
  auto inner = inner_->QueryVideoBuffer();
  return inner ? std::make_shared<MarkedBuffer>(std::move(inner)) : nullptr;
}

std::shared_ptr<dl::MetadataExtensions> MarkedFrame::QueryMetadataExtensions() {
  const CardScope card;
  auto inner = inner_->QueryMetadataExtensions();
  return inner ? std::make_shared<MarkedMetadata>(std::move(inner)) : nullptr;
}

class MarkedOutput final : public dl::Output {
 public:
  explicit MarkedOutput(std::shared_ptr<dl::Output> inner) : inner_(std::move(inner)) {}
  dl::DeckLinkResult DoesSupportVideoMode(std::int64_t c, std::int64_t m, std::uint32_t p, std::uint32_t v,
                                          std::uint32_t f, std::int64_t& a, bool& s) override {
    return CardScope(), inner_->DoesSupportVideoMode(c, m, p, v, f, a, s);
  }
  dl::DeckLinkResult GetDisplayModeIterator(std::shared_ptr<dl::DisplayModeIterator>& it) override {
    return CardScope(), inner_->GetDisplayModeIterator(it);
  }
  dl::DeckLinkResult RowBytesForPixelFormat(std::uint32_t p, std::int64_t w, std::int64_t& r) override {
    return CardScope(), inner_->RowBytesForPixelFormat(p, w, r);
  }
  dl::DeckLinkResult EnableVideoOutput(std::int64_t m, std::uint32_t f) override {
    return CardScope(), inner_->EnableVideoOutput(m, f);
  }
  dl::DeckLinkResult DisableVideoOutput() override { return CardScope(), inner_->DisableVideoOutput(); }
  dl::DeckLinkResult CreateVideoFrame(std::int64_t w, std::int64_t h, std::int64_t r, std::uint32_t p, std::uint32_t f,
                                      std::shared_ptr<dl::MutableVideoFrame>& frame) override {
    const CardScope card;
    std::shared_ptr<dl::MutableVideoFrame> inner;
    const auto result = inner_->CreateVideoFrame(w, h, r, p, f, inner);
    frame = inner ? std::make_shared<MarkedFrame>(std::move(inner)) : nullptr;
    return result;
  }
  dl::DeckLinkResult SetScheduledFrameCompletionCallback(std::shared_ptr<dl::FrameCompletionSink> sink) override {
    return CardScope(), inner_->SetScheduledFrameCompletionCallback(std::move(sink));
  }
  dl::DeckLinkResult ScheduleVideoFrame(std::shared_ptr<dl::MutableVideoFrame> frame, std::int64_t t, std::int64_t d,
                                        std::int64_t s) override {
    const CardScope card;
    auto marked = std::dynamic_pointer_cast<MarkedFrame>(frame);
    return inner_->ScheduleVideoFrame(marked ? marked->inner() : frame, t, d, s);
  }
  dl::DeckLinkResult GetBufferedVideoFrameCount(std::uint32_t& n) override {
    return CardScope(), inner_->GetBufferedVideoFrameCount(n);
  }
  dl::DeckLinkResult StartScheduledPlayback(std::int64_t t, std::int64_t s, double v) override {
    return CardScope(), inner_->StartScheduledPlayback(t, s, v);
  }
  dl::DeckLinkResult StopScheduledPlayback(std::int64_t t, std::int64_t* a, std::int64_t s) override {
    return CardScope(), inner_->StopScheduledPlayback(t, a, s);
  }
  dl::DeckLinkResult GetScheduledStreamTime(std::int64_t s, std::int64_t& t, double& v) override {
    return CardScope(), inner_->GetScheduledStreamTime(s, t, v);
  }
  dl::DeckLinkResult EnableAudioOutput(std::uint32_t r, std::uint32_t t, std::uint32_t c, std::uint32_t s) override {
    return CardScope(), inner_->EnableAudioOutput(r, t, c, s);
  }
  dl::DeckLinkResult DisableAudioOutput() override { return CardScope(), inner_->DisableAudioOutput(); }
  dl::DeckLinkResult BeginAudioPreroll() override { return CardScope(), inner_->BeginAudioPreroll(); }
  dl::DeckLinkResult EndAudioPreroll() override { return CardScope(), inner_->EndAudioPreroll(); }
  dl::DeckLinkResult ScheduleAudioSamples(const void* b, std::uint32_t n, std::int64_t t, std::int64_t s,
                                          std::uint32_t& w) override {
    return CardScope(), inner_->ScheduleAudioSamples(b, n, t, s, w);
  }
  dl::DeckLinkResult FlushBufferedAudioSamples() override { return CardScope(), inner_->FlushBufferedAudioSamples(); }
  dl::DeckLinkResult GetBufferedAudioSampleFrameCount(std::uint32_t& n) override {
    return CardScope(), inner_->GetBufferedAudioSampleFrameCount(n);
  }

 private:
  std::shared_ptr<dl::Output> inner_;
};

class MarkedDevice final : public dl::Device {
 public:
  explicit MarkedDevice(std::shared_ptr<dl::Device> inner) : inner_(std::move(inner)) {}
  const void* identity() const noexcept override { return inner_->identity(); }
  dl::DeckLinkResult GetDisplayName(std::string& name) override { return CardScope(), inner_->GetDisplayName(name); }
  dl::DeckLinkResult GetModelName(std::string& name) override { return CardScope(), inner_->GetModelName(name); }
  std::shared_ptr<dl::ProfileAttributes> QueryProfileAttributes() override {
    return CardScope(), inner_->QueryProfileAttributes();
  }
  std::shared_ptr<dl::LegacyAttributes> QueryLegacyAttributes() override {
    return CardScope(), inner_->QueryLegacyAttributes();
  }
  std::shared_ptr<dl::Configuration> QueryConfiguration() override { return CardScope(), inner_->QueryConfiguration(); }
  std::shared_ptr<dl::Output> QueryOutput() override {
    const CardScope card;
    auto inner = inner_->QueryOutput();
    return inner ? std::make_shared<MarkedOutput>(std::move(inner)) : nullptr;
  }
  bool HasInput() override { return CardScope(), inner_->HasInput(); }

 private:
  std::shared_ptr<dl::Device> inner_;
};

std::shared_ptr<platform::PixelBuffer> noisePicture(int width, int height, unsigned seed) {
  auto picture = *platform::PixelBuffer::create(platform::fourCC("x420"), width, height);
  std::mt19937 random(seed);
  for (std::size_t plane = 0; plane < 2; ++plane) {
    for (int y = 0; y < picture->planeHeight(plane); ++y) {
      auto row = picture->row(plane, y);
      for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
        platform::storeHigh10(row.data() + i, static_cast<std::uint16_t>(64 + random() % 876));
      }
    }
  }
  return picture;
}

struct Measurement {
  std::optional<double> scheduleP99Ms, packP99Ms;
  double allocationsPerFrame = 0;
  double packAllocationsPerFrame = 0;
  int refused = 0;
};

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `frames` frames through the bridge, each followed by the bare pack of the
// same picture; the first `warmup` are not measured.
Measurement measure(int width, int height, int frames, int warmup) {
  dl::SimulatedDeckLink sim;
  dl::SimulatedDeviceDescription card;
  card.displayName = "Bench";
  card.modes = {{dl::fourCC("Hp60"), "p60", width, height, 1000, 60000, dl::kFieldDominanceProgressive}};
  const auto index = sim.addDevice(card);
  auto bridge = capture::QELDeckLinkOutputDevice::create(
      capture::QELDeckLinkDevice(std::make_shared<MarkedDevice>(sim.device(index))));
  Measurement result;
  if (!bridge || !bridge->startPlayback(dl::fourCC("Hp60"), dl::fourCC("v210"))) return result;

  // Two pictures in turn: the bridge takes the same picture twice in a row
  // as no new frame.
  const std::shared_ptr<platform::PixelBuffer> pictures[] = {noisePicture(width, height, 1),
                                                             noisePicture(width, height, 2)};
  const std::size_t rowBytes = static_cast<std::size_t>((width + 47) / 48 * 128);
  std::vector<std::uint8_t> packed(rowBytes * static_cast<std::size_t>(height));
  auto* converter = capture::QELGpuConverter::sharedConverter();

  std::vector<double> scheduleMs, packMs;
  std::uint64_t measuredAllocations = 0;
  std::uint64_t packAllocations = 0;
  for (int frame = 0; frame < frames; ++frame) {
    const auto& picture = pictures[frame % 2];
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    const auto start = Clock::now();
    const auto scheduled = bridge->scheduleVideoFrame(picture, platform::MediaTime(frame * 1000, 60000));
    (void)bridge->startScheduledPlaybackIfReady();
    const double ms = millisecondsSince(start);
    const std::uint64_t made = allocations.load(std::memory_order_relaxed) - before;
    if (!scheduled) ++result.refused;

    const std::uint64_t beforePack = allocations.load(std::memory_order_relaxed);
    const auto packStart = Clock::now();
    converter->packBiplanarToV210(*picture, packed, rowBytes, false);
    const double packed_ms = millisecondsSince(packStart);
    const std::uint64_t packMade = allocations.load(std::memory_order_relaxed) - beforePack;

    if (frame >= warmup) {
      scheduleMs.push_back(ms);
      packMs.push_back(packed_ms);
      measuredAllocations += made;
      packAllocations += packMade;
    }
    // One frame of the card's clock per frame scheduled: three stay queued.
    {
      const CardScope card;
      sim.advance(1000, 60000);
      if (frame % 64 == 0) sim.clearJournal();
    }
  }
  bridge->stopPlayback();
  result.scheduleP99Ms = bench::percentile(scheduleMs, 0.99);
  result.packP99Ms = bench::percentile(packMs, 0.99);
  const double measured = static_cast<double>(std::max<std::size_t>(1, scheduleMs.size()));
  result.allocationsPerFrame = static_cast<double>(measuredAllocations) / measured;
  result.packAllocationsPerFrame = static_cast<double>(packAllocations) / measured;
  return result;
}

}  // namespace

int main() {
  const Measurement hd = measure(1920, 1080, 400, 40);
  const Measurement uhd = measure(3840, 2160, 150, 20);
  const auto ratio = [](const Measurement& m) -> std::optional<double> {
    if (!m.scheduleP99Ms || !m.packP99Ms || *m.packP99Ms <= 0) return std::nullopt;
    return *m.scheduleP99Ms / *m.packP99Ms;
  };
  std::printf("1080p: schedule p99 %.3f ms, bare pack p99 %.3f ms, %d refused\n", hd.scheduleP99Ms.value_or(0),
              hd.packP99Ms.value_or(0), hd.refused);
  std::printf("2160p: schedule p99 %.3f ms, bare pack p99 %.3f ms, %d refused\n", uhd.scheduleP99Ms.value_or(0),
              uhd.packP99Ms.value_or(0), uhd.refused);
  const auto hdRatio = ratio(hd);
  const auto uhdRatio = ratio(uhd);
  if (!hdRatio) {
    std::printf("ratio decklink-bridge-schedule: not measured (the bridge did not start) (goal <= 1.1)\n");
    return 1;
  }
  std::printf(
      "ratio decklink-bridge-schedule: %.3f (goal <= 1.1); 2160p %.3f; allocations per frame once warm: "
      "%.2f at 1080p, %.2f at 2160p (the bare pack alone: %.2f and %.2f)\n",
      *hdRatio, uhdRatio.value_or(0), hd.allocationsPerFrame, uhd.allocationsPerFrame, hd.packAllocationsPerFrame,
      uhd.packAllocationsPerFrame);
  return 0;
}
