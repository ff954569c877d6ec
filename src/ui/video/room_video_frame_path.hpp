// The road of a room video track's pictures to a RoomVideoView, without the
// toolkit: a sink on the track that keeps only the latest picture and turns
// it into 'BGRA' at the size the view shows, one conversion at a time, on a
// loop of its own (never on the room's strand, never on the interface
// thread).
//
// Conversion: RGB ('BGRA') and bi-planar Y'CbCr (8 or 10 bit) pictures are
// brought to the output size first and only then turned into RGB, so the
// matrix runs on the shown pixels, not the received ones. Where a hardware
// GPU is present the scaling goes through the project's frame conversion
// (codecs::GpuFrameProcessor; Y'CbCr scaled into 4:4:4). On the CPU its
// scaling runs float reference kernels (some 50 ms for one 720p picture,
// where a call's tiles need well under a millisecond each), so there
// reductions are area averages of our own, and a picture smaller than the
// view is converted at its own size and enlarged when painted.
// Pictures it cannot read (a packed or float format, a size that does not
// fit the chroma subsampling) are dropped: the last good picture stays.
//
// Threads: onVideoFrame on the room's strand; setTarget and close from any
// thread; the delivery is called on the conversion loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/media/pixel_buffer.hpp"
#include "platform/room/video_frame_sink.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "platform/runtime/run_loop.hpp"
#include "ui/video/video_view_lock_ranks.hpp"

namespace qel::codecs {
class GpuFrameProcessor;
}

namespace qel::ui {

enum class RoomVideoLayout {
  fill,  // covers the view; what overflows is cropped (centred)
  fit,   // fits inside the view; the rest stays empty
};

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The size a width × height picture is converted to for a view of `view`
// pixels: the source's aspect scaled to cover or to fit it, at least 1 × 1,
// rounded up to even sides (so 4:2:0 stays 4:2:0 when enlarging). An empty
// view keeps the source's size.
PixelSize roomVideoOutputSize(PixelSize source, PixelSize view, RoomVideoLayout layout);

// One picture as 'BGRA' at roomVideoOutputSize (on the CPU, at most at the
// picture's own size); null when it cannot be read.
std::shared_ptr<platform::PixelBuffer> convertRoomVideoFrame(codecs::GpuFrameProcessor& processor,
                                                             const std::shared_ptr<platform::PixelBuffer>& frame,
                                                             PixelSize view, RoomVideoLayout layout);

class RoomVideoFramePath final : public platform::room::VideoFrameSink,
                                 public std::enable_shared_from_this<RoomVideoFramePath> {
 public:
  using Delivery = std::function<void(std::shared_ptr<platform::PixelBuffer>)>;

  // `converter` outlives the path's work; `deliver` gets each converted picture.
  static std::shared_ptr<RoomVideoFramePath> create(platform::RunLoop& converter, codecs::GpuFrameProcessor& processor,
                                                    Delivery deliver);

  void setTarget(PixelSize view, RoomVideoLayout layout);
  // Nothing is delivered after this returns; pending pictures are dropped.
  void close();

  void onVideoFrame(const std::shared_ptr<platform::PixelBuffer>& frame) override;

  // The loop a view uses unless it is given one: one thread for every view.
  static platform::RunLoop& sharedConverter();

 private:
  RoomVideoFramePath(platform::RunLoop& converter, codecs::GpuFrameProcessor& processor, Delivery deliver)
      : converter_(converter), processor_(processor), deliver_(std::move(deliver)) {}

  void convertPending();

  platform::RunLoop& converter_;
  codecs::GpuFrameProcessor& processor_;

  mutable platform::OrderedMutex mutex_{kRoomVideoFramePath, "room video frame path"};
  // Guarded by mutex_.
  std::shared_ptr<platform::PixelBuffer> latest_;
  bool converting_ = false;
  PixelSize view_;
  RoomVideoLayout layout_ = RoomVideoLayout::fill;

  // Held while a picture is handed over, so close() waits out a delivery in
  // progress and none starts after it.
  platform::OrderedMutex deliveryMutex_{kRoomVideoDelivery, "room video delivery"};
  Delivery deliver_;  // guarded by deliveryMutex_
};

}  // namespace qel::ui
