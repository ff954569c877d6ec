#include "codecs/call/call_video_subscriber.hpp"

namespace qel::codecs {

namespace {

constexpr auto kAskAgainAfter = std::chrono::seconds(1);
// A jump past this is a publisher that started over, not a loss.
constexpr std::uint32_t kLargestGap = 1000;
// Units handed to the decoder and not answered yet: past these the decoder
// is behind (a starved machine), and units are dropped to the next keyframe
// rather than queued without bound.
constexpr int kMostUndecoded = 8;

}  // namespace

CallVideoSubscriber::CallVideoSubscriber(Picture picture, WantKeyframe wantKeyframe)
    : shared_(std::make_shared<Shared>()), wantKeyframe_(std::move(wantKeyframe)) {
  shared_->picture = std::move(picture);
}

CallVideoSubscriber::~CallVideoSubscriber() { shared_->alive = false; }

void CallVideoSubscriber::received(platform::room::wire::MediaFrame frame) {
  if (expected_ && frame.sequence != *expected_) {
    const std::uint32_t gap = frame.sequence - *expected_;
    if (gap < kLargestGap) {
      missingUnits_ += gap;
      expectedUnits_ += gap;
    }
    waitingForKeyframe_ = true;
  }
  expected_ = frame.sequence + 1;
  ++expectedUnits_;
  if (shared_->failed.exchange(false)) waitingForKeyframe_ = true;
  if (waitingForKeyframe_ && !frame.keyframe) {
    askForKeyframe(false);
    return;
  }
  if (shared_->undecoded.load() >= kMostUndecoded) {
    waitingForKeyframe_ = true;
    askForKeyframe(false);
    return;
  }
  waitingForKeyframe_ = false;
  lastAsk_.reset();
  DecoderInputFrame input;
  input.data = std::move(frame.payload);
  input.isKeyframe = frame.keyframe;
  input.codec = DecoderCodec::h264;
  input.timestamp = platform::MediaTime(static_cast<std::int64_t>(frame.captureMicros), 1'000'000);
  input.frameNumber = frame.sequence;
  ++shared_->undecoded;
  decoder_->decode(std::move(input), {}, [shared = shared_](VideoDecoder::Result result) {
    --shared->undecoded;
    if (!shared->alive) return;
    if (!result) {
      shared->failed = true;
      return;
    }
    if (*result && shared->picture) shared->picture(std::move(*result));
  });
}

void CallVideoSubscriber::askForKeyframe(bool always) {
  const auto now = platform::MonotonicClock::now();
  if (!always && lastAsk_ && now - *lastAsk_ < kAskAgainAfter) return;
  lastAsk_ = now;
  if (wantKeyframe_) wantKeyframe_();
}

double CallVideoSubscriber::takeLossRate() {
  const double rate =
      expectedUnits_ == 0 ? 0.0 : static_cast<double>(missingUnits_) / static_cast<double>(expectedUnits_);
  expectedUnits_ = 0;
  missingUnits_ = 0;
  return rate;
}

}  // namespace qel::codecs
