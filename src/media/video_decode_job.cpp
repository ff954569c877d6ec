#include "media/video_decode_job.hpp"

#include <utility>

#include "core/session_diagnostics.hpp"
#include "media/player_video_decoder.hpp"
#include "media/video_presenter.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::media {
namespace {

asio::awaitable<void> runVideoDecode(VideoDecodeJob job, std::weak_ptr<VideoDecodeOwner> weakOwner,
                                     std::shared_ptr<VideoPresenter> presenter) {
  const auto owner = weakOwner.lock();
  if (!owner) co_return;
  const auto& unit = job.unit;

  // 1. Admission and the presenter's ticket.
  const auto epoch = owner->admitDecode(unit, job.decoder);
  const auto ticket = epoch ? presenter->issueTicket(unit.generation, unit.attempt) : std::nullopt;
  if (!ticket) {
    ++job.diagnostics->slotDrops;
    co_return;
  }

  // 2. Decode. The operation is built first, then awaited (GCC 12 frees
  // temporaries of a co_await expression twice).
  const platform::MediaTime presentationTime(job.timestampUs, 1'000'000);
  auto decoding = job.decoder->decode(codecs::DecoderInputFrame{.data = std::move(job.data),
                                                                .isKeyframe = unit.isKeyframe,
                                                                .codec = unit.codec,
                                                                .timestamp = presentationTime,
                                                                .frameNumber = unit.frameNumber});
  auto result = co_await std::move(decoding);
  if (!result) {
    owner->decodeFailed(unit, *epoch, job.decoder, result.error());
    co_return;
  }
  auto picture = std::move(*result);
  if (!picture) co_return;

  // 3. Tags.
  job.tags.apply(*picture, job.timestampUs);

  // 4. Hand-off, only while the loss epoch still holds and the ticket is
  // not stale.
  const auto handOff = owner->admitHandOff(unit, *epoch);
  if (!handOff) co_return;
  if (!presenter->accept(*ticket, std::move(picture), presentationTime, job.arrival, handOff->reviewSource)) co_return;

  // 5. Counted, and the owner told.
  if (job.onDecoded) job.onDecoded();
  ++job.diagnostics->framesDecoded;
  owner->handedOff(unit, *epoch);
}

}  // namespace

BoundedAsyncFrameQueue::Operation videoDecodeOperation(VideoDecodeJob job, std::weak_ptr<VideoDecodeOwner> owner,
                                                       std::shared_ptr<VideoPresenter> presenter) {
  return [job = std::move(job), owner = std::move(owner), presenter = std::move(presenter)]() mutable {
    return runVideoDecode(std::move(job), std::move(owner), std::move(presenter));
  };
}

}  // namespace qel::media
