#include "media/presented_colour_sampler.hpp"

#include "color/core_video_color_metadata.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::media {
namespace {

bool isOlder(const MediaColorRevisionStamp& stamp, const MediaColorRevisionStamp& than) {
  return stamp.colorState < than.colorState ||
         (stamp.colorState == than.colorState && stamp.detectedTransfer < than.detectedTransfer);
}

}  // namespace

void PresentedColourSampler::follow(const MediaColorRevisionStamp& stamp) {
  if (followed_ && !isOlder(*followed_, stamp)) return;
  if (!followed_ || followed_->colorState != stamp.colorState) pictures_ = 0;
  followed_ = stamp;
}

std::uint64_t PresentedColourSampler::count(const std::optional<MediaColorRevisionStamp>& stamp) {
  if (!stamp || (followed_ && isOlder(*stamp, *followed_))) return 0;
  follow(*stamp);
  return ++pictures_;
}

void PresentedColourSampler::restart() {
  followed_.reset();
  pictures_ = 0;
}

PresentedColourSample PresentedColourSampler::examine(const platform::PixelBuffer& picture,
                                                      const MediaColorRevisionStamp& stamp) {
  return PresentedColourSample{.generation = 0,
                               .attempt = std::nullopt,
                               .stamp = stamp,
                               .detection = color::VideoColorDetection::fromPixelBuffer(picture),
                               .transfer = color::transferFunction(picture),
                               .width = picture.width(),
                               .height = picture.height(),
                               .pixelFormat = picture.pixelFormat()};
}

}  // namespace qel::media
