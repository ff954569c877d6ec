// Pass-through layers over a simulated card that mark every call as the
// card's, so that the allocation counter (a program including this header
// gets it) leaves the card's own allocations out of its count (the simulator
// keeps a journal and frames on the heap; a driver has its own ways). Also the noise pictures the DeckLink
// benchmarks schedule.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "allocation_counter.hpp"
#include "platform/decklink/device_port.hpp"
#include "platform/decklink/input_port.hpp"
#include "platform/decklink/output_port.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::bench {

namespace dl = platform::decklink;

// Written `return CardScope(), call;`: the mark holds for the whole return
// expression.
struct CardScope {
  // The mark is a plain flag, not a depth count: the destructor clears it whatever it was before.
  // A scope opened inside another therefore ends the mark for the outer one too, and whatever the
  // outer scope still does is counted. Keep scopes from nesting when adding calls.
  CardScope() { allocationsUncounted = true; }
  ~CardScope() { allocationsUncounted = false; }
};

// Pass-through layers over the simulator's device, output and frames that
// mark every call as the card's.
class MarkedFrame final : public dl::MutableVideoFrame {
 public:
  // The wrapped frame must not be null, since the methods call through it unchecked.
  // CreateVideoFrame, which makes these wrappers, tests for null first.
  explicit MarkedFrame(std::shared_ptr<dl::MutableVideoFrame> inner) : inner_(std::move(inner)) {}
  // The comma operator builds the scope before the inner call runs, and the temporary lives until
  // the return value has been made, so a returned object's own allocations fall under the mark as
  // well.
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
  // Only declared here: the bodies build MarkedBuffer and MarkedMetadata, which are not complete
  // types until further down.
  std::shared_ptr<dl::VideoBuffer> QueryVideoBuffer() override;
  std::shared_ptr<dl::MetadataExtensions> QueryMetadataExtensions() override;
  // Lets MarkedOutput::ScheduleVideoFrame give the card its own frame back. The reference is good
  // only while this wrapper lives.
  const std::shared_ptr<dl::MutableVideoFrame>& inner() const { return inner_; }

 private:
  std::shared_ptr<dl::MutableVideoFrame> inner_;
};

// Marks the calls that open, close and locate the pixel memory. Reads and writes through the
// pointer from GetBytes go straight to that memory, outside any mark.
class MarkedBuffer final : public dl::VideoBuffer {
 public:
  explicit MarkedBuffer(std::shared_ptr<dl::VideoBuffer> inner) : inner_(std::move(inner)) {}
  dl::DeckLinkResult StartAccess(std::uint32_t flags) override { return CardScope(), inner_->StartAccess(flags); }
  dl::DeckLinkResult EndAccess(std::uint32_t flags) override { return CardScope(), inner_->EndAccess(flags); }
  dl::DeckLinkResult GetBytes(void*& bytes) override { return CardScope(), inner_->GetBytes(bytes); }

 private:
  std::shared_ptr<dl::VideoBuffer> inner_;
};

// Forwards metadata values one item at a time, with the inner result code returned unchanged.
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
inline std::shared_ptr<dl::VideoBuffer> MarkedFrame::QueryVideoBuffer() {
  // A named scope rather than the comma form, because the mark has to cover several statements,
  // including the make_shared below: the wrapper is an allocation of the benchmark's and must not
  // be counted either.
  const CardScope card;
  auto inner = inner_->QueryVideoBuffer();
  // Null stays null, so a caller can still tell that the frame has no such interface. A new
  // wrapper is made on each call, so two queries of one frame return different pointers.
  return inner ? std::make_shared<MarkedBuffer>(std::move(inner)) : nullptr;
}

inline std::shared_ptr<dl::MetadataExtensions> MarkedFrame::QueryMetadataExtensions() {
  const CardScope card;
  auto inner = inner_->QueryMetadataExtensions();
  // Same pattern as QueryVideoBuffer: an absent extension is passed on as null, never as a wrapper
  // around nothing.
  return inner ? std::make_shared<MarkedMetadata>(std::move(inner)) : nullptr;
}

// Frames are wrapped on the way out of CreateVideoFrame and unwrapped on the way into
// ScheduleVideoFrame, so the caller only handles marked frames while the card only sees its own.
// The other methods forward their arguments and result as they are.
class MarkedOutput final : public dl::Output {
 public:
  explicit MarkedOutput(std::shared_ptr<dl::Output> inner) : inner_(std::move(inner)) {}
  dl::DeckLinkResult DoesSupportVideoMode(std::int64_t c, std::int64_t m, std::uint32_t p, std::uint32_t v,
                                          std::uint32_t f, std::int64_t& a, bool& s) override {
    return CardScope(), inner_->DoesSupportVideoMode(c, m, p, v, f, a, s);
  }
  dl::DeckLinkResult GetDisplayModeIterator(std::shared_ptr<dl::DisplayModeIterator>& it) override {
    // The iterator comes back unwrapped: fetching it is marked, but calls made on it afterwards
    // are not.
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
    // The caller's pointer is overwritten in either case, with null when the card made no frame,
    // and the card's result code is returned as it was.
    frame = inner ? std::make_shared<MarkedFrame>(std::move(inner)) : nullptr;
    return result;
  }
  dl::DeckLinkResult SetScheduledFrameCompletionCallback(std::shared_ptr<dl::FrameCompletionSink> sink) override {
    // The sink is handed over unwrapped, so this layer adds no mark to the calls the card makes
    // into it.
    return CardScope(), inner_->SetScheduledFrameCompletionCallback(std::move(sink));
  }
  dl::DeckLinkResult ScheduleVideoFrame(std::shared_ptr<dl::MutableVideoFrame> frame, std::int64_t t, std::int64_t d,
                                        std::int64_t s) override {
    const CardScope card;
    // The cast yields null for a frame that did not come from this layer, and for a null frame;
    // both are then forwarded untouched.
    auto marked = std::dynamic_pointer_cast<MarkedFrame>(frame);
    // Passing the inner frame also keeps scopes from nesting: if the card called a MarkedFrame
    // method while scheduling, that method's scope would end the mark opened above.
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

// The entry point of the layers: wrapping a device here is enough, because its output, that
// output's frames and their buffers and metadata are then wrapped as they are handed out.
class MarkedDevice final : public dl::Device {
 public:
  explicit MarkedDevice(std::shared_ptr<dl::Device> inner) : inner_(std::move(inner)) {}
  // Reports the wrapped device's identity, not the wrapper's, so several wrappers of one device
  // give the same value.
  const void* identity() const noexcept override { return inner_->identity(); }
  // The caller's string is filled under the mark, so any growth of it is left out of the count
  // too.
  dl::DeckLinkResult GetDisplayName(std::string& name) override { return CardScope(), inner_->GetDisplayName(name); }
  dl::DeckLinkResult GetModelName(std::string& name) override { return CardScope(), inner_->GetModelName(name); }
  std::shared_ptr<dl::ProfileAttributes> QueryProfileAttributes() override {
    // Only the query is marked. The attributes, configuration, input, EDID and status objects are
    // returned unwrapped, so calls on them are counted like other code's.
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
  std::shared_ptr<dl::Input> QueryInput() override { return CardScope(), inner_->QueryInput(); }
  std::shared_ptr<dl::HDMIInputEDID> QueryHDMIInputEDID() override { return CardScope(), inner_->QueryHDMIInputEDID(); }
  std::shared_ptr<dl::Status> QueryStatus() override { return CardScope(), inner_->QueryStatus(); }

 private:
  std::shared_ptr<dl::Device> inner_;
};

// The same size and seed give the same picture on every run, since the generator's sequence is
// fixed by the C++ standard. Different seeds give the benchmarks distinct pictures to alternate
// between.
inline std::shared_ptr<platform::PixelBuffer> noisePicture(int width, int height, unsigned seed) {
  auto picture = *platform::PixelBuffer::create(platform::fourCC("x420"), width, height);
  std::mt19937 random(seed);
  for (std::size_t plane = 0; plane < 2; ++plane) {
    for (int y = 0; y < picture->planeHeight(plane); ++y) {
      auto row = picture->row(plane, y);
      // Samples take two bytes, so the index moves by two, and the i + 1 test keeps the store
      // inside a row whose byte count is odd.
      for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
        // The remainder is 0 to 875, so samples run from 64 to 939, in the luma and the chroma
        // plane alike.
        platform::storeHigh10(row.data() + i, static_cast<std::uint16_t>(64 + random() % 876));
      }
    }
  }
  return picture;
}

}  // namespace qel::bench
