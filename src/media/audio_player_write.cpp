// The audio path through the player: placing written packets, priming the
// ring with the playout lead, starting playback, and cutting each 1024-frame
// buffer from the ring (plain, stretched, with a drop cross-faded, or with
// silence held) as the clock follower or the latency trim decide.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "media/audio_player.hpp"
#include "media/host_time.hpp"

namespace qel::media {

using platform::MediaTime;
using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;
using platform::audio::AudioPlayerNode;

namespace {

// Zeros written in chunks, so priming never allocates the whole lead.
void audioWriteZeros(AudioRingBuffer& ring, std::int64_t samples) {
  static const std::array<float, 4096> zeros{};
  while (samples > 0) {
    const auto n = std::min<std::int64_t>(samples, zeros.size());
    ring.write(zeros.data(), n);
    samples -= n;
  }
}

std::int64_t audioFadeFrames(std::int64_t sampleRate) { return std::max<std::int64_t>(sampleRate / 200, 1); }

}  // namespace

void AudioPlayer::writeLocked(std::span<const std::uint8_t> samples, const MediaTime& presentationTime) {
  if (!running_ || platformSuspended_) return;
  const std::int64_t frameBytes = channelCount_ * static_cast<std::int64_t>(sizeof(float));
  std::int64_t gap = 0;
  std::int64_t overlap = 0;
  bool timelineReset = false;
  if (sampleTimeline_) {
    if (frameBytes <= 0 || static_cast<std::int64_t>(samples.size()) % frameBytes != 0) return;
    const auto placement =
        sampleTimeline_->place(presentationTime, static_cast<std::int64_t>(samples.size()) / frameBytes, sampleRate_);
    if (!placement) return;
    if (placement->didReset && !restartPlaybackLocked()) return;
    timelineReset = placement->didReset;
    trimmedFrames_ += placement->overlapFrames;
    overlap = placement->overlapFrames;
    gap = placement->gapFrames;
  }
  if (!firstFramePTS_) {
    firstFramePTS_ = presentationTime;
    if (!delayApplied_) {
      primeLocked(presentationTime, timelineReset);
      appliedPlayoutLeadFrames_ = playoutLeadFrames_;
      delayApplied_ = true;
    }
  }
  lastFrameTime_ = clocks().monotonicNow();
  if (gap > 0) audioWriteZeros(ringBuffer_, gap * channelCount_);

  const auto totalSamples = static_cast<std::int64_t>(samples.size() / sizeof(float));
  const auto skipped = std::min(overlap * channelCount_, totalSamples);
  if (totalSamples > skipped) {
    // The bytes need not be aligned for float: copied in chunks.
    std::array<float, 2048> chunk;
    std::int64_t at = skipped;
    while (at < totalSamples) {
      const auto n = std::min<std::int64_t>(totalSamples - at, chunk.size());
      std::memcpy(chunk.data(), samples.data() + at * sizeof(float), static_cast<std::size_t>(n) * sizeof(float));
      ringBuffer_.write(chunk.data(), n);
      at += n;
    }
  }

  if (playerNode_ && outputFormat_) {
    if (!playbackStarted_) startPlaybackLocked(playerNode_, *outputFormat_);
  } else {
    scheduleRecoveryLocked("audio arrived without a valid graph", true);
  }
}

void AudioPlayer::primeLocked(const MediaTime& presentationTime, bool timelineReset) {
  double clockLead = 0;
  if (playbackClock_) {
    // "Now" is when audio started now would be heard: the output's next
    // frame at the DAC, so the output's own latency is part of the lead.
    const auto now = hostNow();
    MediaTime heard = now;
    if (audioEngine_) {
      if (const auto presentation = audioEngine_->presentationHostTime()) heard = hostTimeOf(*presentation);
    }
    const auto due = playbackClock_->hostTime(presentationTime, now, true);
    clockLead = (due - heard).seconds();
  }
  if (timelineReset && (!std::isfinite(clockLead) || clockLead < -0.25 || clockLead > 0.5)) clockLead = 0;
  double lead = 0;
  if (sampleRate_ >= 1 && std::isfinite(clockLead)) {
    double base = delayMs_ + static_cast<double>(playoutLeadFrames_) * 1000 / static_cast<double>(sampleRate_);
    base = std::isfinite(base) ? std::clamp(base, 0.0, 2000.0) : 0.0;
    lead = base / 1000 + std::max(clockLead, 0.0) -
           (playbackStarted_ ? static_cast<double>(kQueuedBuffers * kBufferFrames) / static_cast<double>(sampleRate_)
                             : 0.0);
    lead = std::max(lead, 0.0);
  }
  const auto leadFrames = static_cast<std::int64_t>(std::floor(std::min(lead, 4.0) * static_cast<double>(sampleRate_)));
  const auto samples = leadFrames * channelCount_;
  if (samples >= 1) {
    const double headroom = sampleTimeline_ ? 1.1 : 0.6;
    ensureRingCapacityLocked(
        samples + channelCount_ * static_cast<std::int64_t>(std::floor(headroom * static_cast<double>(sampleRate_))));
    audioWriteZeros(ringBuffer_, samples);
  }
}

bool AudioPlayer::startPlaybackLocked(const std::shared_ptr<AudioPlayerNode>& player, const AudioFormat& format) {
  if (!running_ || platformSuspended_ || playbackStarted_ || !playerNode_ || playerNode_ != player || !audioEngine_ ||
      !audioEngine_->isRunning()) {
    return false;
  }
  const auto generation = graphGeneration_;
  scheduledFrames_ = 0;
  clockFollower_ = AudioClockFollower{};
  for (int i = 0; i < kQueuedBuffers; ++i) {
    if (!scheduleNextBufferLocked(player, format, generation)) {
      requestGraphRecoveryLocked("initial buffer scheduling failed");
      return false;
    }
  }
  if (auto played = player->play(); !played) {
    requestGraphRecoveryLocked("player start rejected: " +
                               (played.error().empty() ? "unknown exception" : played.error()));
    return false;
  }
  playbackStarted_ = true;
  recoveryAttempt_ = 0;
  return true;
}

std::optional<double> AudioPlayer::measurePlaybackLeadLocked(const AudioPlayerNode& player, MediaPlaybackClock& clock,
                                                             std::int64_t bufferedFrames) {
  if (!playbackStarted_ || sampleRate_ < 1 || sampleRate_ > 2'147'483'647 || !sampleTimeline_ ||
      !sampleTimeline_->origin) {
    return std::nullopt;
  }
  const auto rate = static_cast<std::int32_t>(sampleRate_);
  const MediaTime next = *sampleTimeline_->origin + MediaTime(sampleTimeline_->queuedEnd - bufferedFrames, rate);
  const auto due = clock.anchoredHostTime(next);
  if (!due) return std::nullopt;
  const auto render = player.lastRenderTime();
  if (!render || !render->sampleTimeValid || !render->hostTimeValid) return std::nullopt;
  const auto playerTime = player.playerTimeForNodeTime(*render);
  if (!playerTime || !playerTime->sampleTimeValid) return std::nullopt;
  return (hostTimeOf(render->hostTime) - *due).seconds() +
         static_cast<double>(scheduledFrames_ - playerTime->sampleTime) / static_cast<double>(sampleRate_);
}

double AudioPlayer::expectedPlaybackLeadLocked() const {
  // What priming put into the ring on purpose, as the lead measures it: the
  // output delay and the playout lead the buffered audio holds.
  if (sampleRate_ < 1) return 0;
  const double ms = delayMs_ + static_cast<double>(appliedPlayoutLeadFrames_) * 1000 / static_cast<double>(sampleRate_);
  return std::isfinite(ms) ? std::clamp(ms, 0.0, 2000.0) / 1000 : 0.0;
}

bool AudioPlayer::scheduleNextBufferLocked(const std::shared_ptr<AudioPlayerNode>& player, const AudioFormat& format,
                                           AudioPlayerGraphGeneration generation) {
  if (!running_ || platformSuspended_ || !(generation == graphGeneration_) || !playerNode_ || playerNode_ != player ||
      !audioEngine_ || !audioEngine_->isRunning()) {
    return false;
  }
  const auto channels = channelCount_;
  if (channels < 1 || format.channelCount != channels) return false;
  auto buffer = std::make_unique<AudioPcmBuffer>(format, kBufferFrames);
  buffer->setFrameLength(kBufferFrames);
  const double rate = static_cast<double>(sampleRate_);
  const auto fade = audioFadeFrames(sampleRate_);

  const bool holding = clockFollower_.holdingSilence;
  const bool followingWithOrigin = sampleTimeline_ && sampleTimeline_->origin;
  const std::int64_t bufferedFrames = ringBuffer_.availableSamples() / channels;
  AudioClockFollower::Decision decision = AudioClockFollower::Decision::play(kBufferFrames);
  if (!forcedDecisions_.empty()) {
    decision = forcedDecisions_.front();
    forcedDecisions_.erase(forcedDecisions_.begin());
  } else if (followingWithOrigin) {
    if (playbackClock_ && playbackClock_->videoObserved()) {
      const auto lead = measurePlaybackLeadLocked(*player, *playbackClock_, bufferedFrames);
      const auto epoch = playbackClock_->epoch();
      const bool warmingUp = clockFollower_.reads < AudioClockFollower::kWarmupReads;
      decision = clockFollower_.process(
          lead, bufferedFrames, kBufferFrames, rate, epoch,
          {.expectedLead = expectedPlaybackLeadLocked(), .ringDry = bufferedFrames < kBufferFrames});
      if (warmingUp && clockFollower_.reads >= AudioClockFollower::kWarmupReads) {
        logger_->debug("Audio follows the playback clock with a usual lead of {:.1f} ms",
                       clockFollower_.baseline * 1000);
      }
    } else if (const auto drop = latencyTrim_.evaluate(bufferedFrames, rate); drop > 0) {
      decision = AudioClockFollower::Decision::drop(drop);
    }
  }

  std::int64_t prefix = 0;
  std::int64_t source = kBufferFrames;
  std::int64_t output = kBufferFrames;
  std::int64_t correction = 0;
  bool fadeIn = false;
  std::vector<float> tail;
  std::int64_t tailFrames = 0;
  std::vector<float> head;
  std::int64_t headFrames = 0;

  switch (decision.kind) {
    case AudioClockFollower::Decision::Kind::play: {
      clockFollower_.holdingSilence = false;
      source = decision.frames;
      fadeIn = holding;
      if (delayApplied_ && appliedPlayoutLeadFrames_ != playoutLeadFrames_) {
        const auto d = appliedPlayoutLeadFrames_ - playoutLeadFrames_;
        const auto step = std::clamp<std::int64_t>(d, -64, 64);
        if (d >= 1) {
          correction = std::max<std::int64_t>(0, std::min(step, bufferedFrames - source));
        } else if (source + step >= 2 && bufferedFrames >= source + step) {
          correction = step;
        }
      }
      source += correction;
      break;
    }
    case AudioClockFollower::Decision::Kind::drop: {
      const auto n = decision.frames;
      ++dropPlans_;
      trimmedFrames_ += n;
      const auto wanted = std::min({n, fade, kBufferFrames});
      tail.assign(static_cast<std::size_t>(wanted * channels), 0.0f);
      tailFrames = ringBuffer_.read(tail.data(), wanted * channels) / channels;
      ringBuffer_.discard((n - tailFrames) * channels);
      clockFollower_.holdingSilence = false;
      fadeIn = holding;
      break;
    }
    case AudioClockFollower::Decision::Kind::hold: {
      const auto s = std::clamp<std::int64_t>(decision.frames, 0, kBufferFrames);
      ++holdPlans_;
      prefix = s;
      source = output = kBufferFrames - s;
      if (holding) {
        fadeIn = true;
      } else {
        const auto wanted = std::min(fade, s);
        head.assign(static_cast<std::size_t>(wanted * channels), 0.0f);
        headFrames = ringBuffer_.peek(head.data(), wanted * channels) / channels;
      }
      ensureRingCapacityLocked(
          ringBuffer_.availableSamples() +
          channels * (clockFollower_.pendingHoldFrames + static_cast<std::int64_t>(std::floor(0.6 * rate))));
      clockFollower_.holdingSilence = (s == kBufferFrames);
      break;
    }
  }

  std::vector<float> input(static_cast<std::size_t>(std::max<std::int64_t>(source, 0) * channels), 0.0f);
  const auto readFrames = ringBuffer_.read(input.data(), static_cast<std::int64_t>(input.size())) / channels;
  std::vector<float> out(static_cast<std::size_t>(kBufferFrames * channels), 0.0f);
  std::int64_t underrunFill = 0;
  if (output >= 2 && source >= 2 && source != output && readFrames == source) {
    const double step = static_cast<double>(source - 1) / static_cast<double>(output - 1);
    for (std::int64_t i = 0; i < output; ++i) {
      const double p = step * static_cast<double>(i);
      const auto i0 = std::min(source - 2, static_cast<std::int64_t>(p));
      const double fraction = p - static_cast<double>(i0);
      for (std::int64_t c = 0; c < channels; ++c) {
        const double x0 = input[i0 * channels + c];
        const double x1 = input[(i0 + 1) * channels + c];
        out[(prefix + i) * channels + c] = static_cast<float>(x0 + (x1 - x0) * fraction);
      }
    }
  } else {
    const auto copied = std::min(output, readFrames);
    std::copy_n(input.begin(), copied * channels, out.begin() + prefix * channels);
    trimmedFrames_ += readFrames - copied;
    underrunFill = output - copied;
    if (readFrames < source) correction = 0;
  }

  for (std::int64_t i = 0; i < std::min(output, tailFrames); ++i) {
    const float k = static_cast<float>(i + 1) / static_cast<float>(tailFrames + 1);
    for (std::int64_t c = 0; c < channels; ++c) {
      auto& v = out[(prefix + i) * channels + c];
      v = (1 - k) * tail[i * channels + c] + k * v;
    }
  }
  for (std::int64_t i = 0; i < headFrames; ++i) {
    const float k = 1 - static_cast<float>(i + 1) / static_cast<float>(headFrames + 1);
    for (std::int64_t c = 0; c < channels; ++c) out[i * channels + c] = k * head[i * channels + c];
  }
  if (output >= 1 && (prefix > 0 || fadeIn)) {
    const auto count = std::min(output, fade);
    for (std::int64_t i = 0; i < count; ++i) {
      const float k = static_cast<float>(i + 1) / static_cast<float>(count + 1);
      for (std::int64_t c = 0; c < channels; ++c) out[(prefix + i) * channels + c] *= k;
    }
  }
  for (std::int64_t c = 0; c < channels; ++c) {
    float* plane = buffer->channelData(c);
    for (std::int64_t i = 0; i < kBufferFrames; ++i) plane[i] = out[i * channels + c];
  }

  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  std::weak_ptr<AudioPlayerNode> weakNode = player;
  std::weak_ptr<platform::RunLoop> queue = environment_.stateQueue;
  auto consumed = [weak, weakNode, queue, generation] {
    if (auto loop = queue.lock()) {
      loop->post([weak, weakNode, generation] {
        auto self = weak.lock();
        auto node = weakNode.lock();
        if (self && node) self->handleBufferConsumedLocked(node, generation);
      });
    }
  };
  if (auto scheduled = player->schedule(std::move(buffer), std::move(consumed)); !scheduled) {
    logger_->error("AVAudioPlayerNode rejected buffer scheduling: {}",
                   scheduled.error().empty() ? "unknown exception" : scheduled.error());
    return false;
  }
  scheduledFrames_ += kBufferFrames;
  appliedPlayoutLeadFrames_ -= correction;
  if (followingWithOrigin) sampleTimeline_->queuedEnd += underrunFill;
  return true;
}

void AudioPlayer::handleBufferConsumedLocked(const std::shared_ptr<AudioPlayerNode>& player,
                                             AudioPlayerGraphGeneration generation) {
  if (!running_ || platformSuspended_ || !(generation == graphGeneration_) || player != playerNode_ || !outputFormat_) {
    return;
  }
  if (!scheduleNextBufferLocked(player, *outputFormat_, generation)) {
    requestGraphRecoveryLocked("buffer scheduling failed after completion");
  }
}

}  // namespace qel::media
