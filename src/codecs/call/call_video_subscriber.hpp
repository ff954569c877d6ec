// A subscribed video track on its way in: units through the H.264 decoder,
// each picture to the room. A unit missing from the sequence (dropped by
// the service or lost), or a failed decode, stops decoding until the next
// keyframe, which is asked for (again every second while none comes); so
// does a decoder that falls behind.
//
// Threads: received() from one thread at a time (the link's queue);
// pictures come from the decoder's queue; none after destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "codecs/video_decoder.hpp"
#include "platform/room/network/room_wire.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::codecs {

class CallVideoSubscriber {
 public:
  using Picture = std::function<void(std::shared_ptr<platform::PixelBuffer> picture)>;
  using WantKeyframe = std::function<void()>;

  CallVideoSubscriber(Picture picture, WantKeyframe wantKeyframe);
  ~CallVideoSubscriber();

  void received(platform::room::wire::MediaFrame frame);
  // Units missing from the sequence since the last call, as a share of
  // those expected (0 when none were).
  double takeLossRate();

 private:
  struct Shared {
    std::atomic<bool> alive{true};
    std::atomic<bool> failed{false};
    std::atomic<int> undecoded{0};
    Picture picture;
  };
  void askForKeyframe(bool always);

  std::shared_ptr<Shared> shared_;
  WantKeyframe wantKeyframe_;
  std::shared_ptr<VideoDecoder> decoder_ = VideoDecoder::create({});
  std::optional<std::uint32_t> expected_;
  bool waitingForKeyframe_ = true;
  std::optional<platform::MonotonicClock::time_point> lastAsk_;
  std::uint64_t expectedUnits_ = 0;
  std::uint64_t missingUnits_ = 0;
};

}  // namespace qel::codecs
