// One access unit's decode, run by the decode queue's worker, from the coded
// frame straight to the presenter: the owner admits the unit (the loss
// epoch it decodes in), the presenter issues its ticket, the decoder
// decodes, the picture is tagged, the owner checks its epoch once more and
// the presenter takes the picture. The picture never goes back to the
// owner: it hears what it decides on (admission, a failure, the hand-off
// check, the hand-off) with the unit's numbers alone.
//
// Thread note
// - The operation and the owner's calls run on the decode queue's worker.
//   The owner copies what it needs under its own locks and lets them go
//   before it returns, so the decoder and the presenter are called with
//   none of its locks held.
// - The presenter's ticket, taken before the decode, is what keeps a reset
//   from finding the picture in the playout buffer after it was emptied
//   (see video_presenter_tick.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "codecs/decoder_vocabulary.hpp"
#include "codecs/video_decoder.hpp"
#include "core/review_frame_reference.hpp"
#include "core/shared_bytes.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/decoded_picture_tags.hpp"
#include "platform/data/uuid.hpp"
#include "platform/media/media_time.hpp"

namespace qel::core {
class SessionDiagnostics;
}

namespace qel::media {

class PlayerVideoDecoder;
class VideoPresenter;

// The numbers of one access unit, without its bytes.
struct VideoDecodeUnit {
  std::uint64_t generation = 0;
  std::optional<platform::Uuid> attempt;
  bool isKeyframe = false;
  codecs::DecoderCodec codec = codecs::DecoderCodec::h264;
  std::uint64_t frameNumber = 0;
};

// The side of the decode that decides: the player's video road.
class VideoDecodeOwner {
 public:
  struct HandOff {
    // What the presenter's taps are given beside the picture.
    std::optional<core::ReviewFrameReference> reviewSource;
  };

  // Before the decode: the loss epoch the unit decodes in; none when it is
  // not decoded (another pipeline or decoder, or a non-keyframe while a
  // keyframe is awaited).
  virtual std::optional<std::uint64_t> admitDecode(const VideoDecodeUnit& unit,
                                                   const std::shared_ptr<PlayerVideoDecoder>& decoder) = 0;
  virtual void decodeFailed(const VideoDecodeUnit& unit, std::uint64_t lossEpoch,
                            const std::shared_ptr<PlayerVideoDecoder>& decoder,
                            const codecs::VideoDecoderError& error) = 0;
  // Right before the hand-off: none when the loss epoch no longer holds.
  virtual std::optional<HandOff> admitHandOff(const VideoDecodeUnit& unit, std::uint64_t lossEpoch) = 0;
  // The presenter took the picture.
  virtual void handedOff(const VideoDecodeUnit& unit, std::uint64_t lossEpoch) = 0;

 protected:
  ~VideoDecodeOwner() = default;
};

// What ingest hands the decode.
struct VideoDecodeJob {
  VideoDecodeUnit unit;
  core::SharedBytes data;
  // Microseconds of media time, not negative.
  std::int64_t timestampUs = 0;
  platform::MediaTime arrival;
  std::shared_ptr<PlayerVideoDecoder> decoder;
  DecodedPictureTags tags;
  // The pipeline's counters of slot drops and decoded frames.
  std::shared_ptr<core::SessionDiagnostics> diagnostics;
  // Called once the presenter took the picture; may be empty.
  std::function<void()> onDecoded;
};

// The decode queue's operation for `job`. It holds the owner weakly (an
// owner that is gone decodes nothing) and hands the picture to `presenter`.
BoundedAsyncFrameQueue::Operation videoDecodeOperation(VideoDecodeJob job, std::weak_ptr<VideoDecodeOwner> owner,
                                                       std::shared_ptr<VideoPresenter> presenter);

}  // namespace qel::media
