// The DeckLink output's sound: the programme's audio on the card's timeline,
// converted to the card's 48 kHz, held as preroll until DeckLink video
// anchors the timeline, and fenced after the first failed write until the
// output restarts.
//
// Thread note: a plain value kept in PlayerDeckLinkOutputState, under the
// outputs' DeckLink output lock. The frame path anchors the timeline and
// drains the preroll under that same lock, so an audio block lands either in
// the preroll before the drain or on the anchored timeline after it. The
// audio road feeds it with no audio state lock held: the card is called
// under the DeckLink output lock only, as the frame path does, and debug
// builds check that no other lock of the view model or the outputs is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/outputs/deck_link_audio_block.hpp"
#include "core/shared_bytes.hpp"
#include "audio/player_output_timeline.hpp"
#include "platform/media/media_time.hpp"

namespace qel::audio {
class AudioReconciler;
}
namespace qel::capture {
class DeckLinkOutputDevice;
}

namespace qel::app {

// One decoded block of the programme, interleaved 32-bit floats, with the
// audio configuration it was decoded under.
struct DeckLinkSoundBlock {
  std::span<const std::uint8_t> pcm;
  platform::MediaTime presentationTime;
  std::int64_t sampleRate = 0;
  std::int64_t channels = 0;
  double outputDelayMs = 0;
  std::uint64_t configurationRevision = 0;
};

class PlayerDeckLinkSound {
 public:
  // A fresh timeline for an output bound or let go. The configuration it
  // last forgot stays: audio of an older one must not come back.
  void reset();

  // A rebuilt audio configuration (revision `revision`): its preroll and
  // converter go and the next seam is not smoothed against the old samples.
  // Blocks of older configurations are refused from now on.
  void forgetConfiguration(std::uint64_t revision);

  // The audio pipeline ended: the converter is made afresh for the next.
  void releaseResampler() { resampler_.reset(); }

  void setLayout(std::optional<std::uint32_t> layout) { layout_ = layout; }
  std::optional<std::uint32_t> layout() const { return layout_; }

  // The block at 48 kHz: empty without a positive rate and channel count or
  // while the converter has produced nothing yet. The converter is kept and
  // follows each block's channel count (a description may change it between
  // two blocks).
  std::vector<std::uint8_t> resample(std::span<const std::uint8_t> pcm, std::int64_t sampleRate,
                                     std::int64_t channelCount, const platform::MediaTime& presentationTime);

  // One block for `output`: preroll until video anchors the timeline, then
  // the card. The failure's text the one time a write fails and the sound is
  // fenced; nothing otherwise.
  std::optional<std::string> accept(capture::DeckLinkOutputDevice& output, const DeckLinkSoundBlock& block);

  // Video just anchored the timeline: the preroll follows it to the card and
  // is emptied. The failure's text when a write failed and fenced the sound.
  std::optional<std::string> drainPreroll(capture::DeckLinkOutputDevice& output, double outputDelayMs);

  void clearPreroll() { preroll_.clear(); }
  void fence() { fenced_ = true; }
  bool fenced() const { return fenced_; }

  audio::PlayerOutputTimeline& timeline() { return timeline_; }
  const audio::PlayerOutputTimeline& timeline() const { return timeline_; }
  std::vector<DeckLinkAudioBlock>& preroll() { return preroll_; }
  const std::vector<DeckLinkAudioBlock>& preroll() const { return preroll_; }
  const std::shared_ptr<audio::AudioReconciler>& resampler() const { return resampler_; }

 private:
  // Writes one 48 kHz block on the timeline; the failure's text when it
  // fenced the sound.
  std::optional<std::string> schedule(capture::DeckLinkOutputDevice& output, const core::SharedBytes& samples,
                                      const platform::MediaTime& pts, int channels,
                                      std::optional<std::uint32_t> layout, double outputDelayMs,
                                      const platform::MediaTime& hardwareTime);

  audio::PlayerOutputTimeline timeline_;
  std::vector<DeckLinkAudioBlock> preroll_;
  std::shared_ptr<audio::AudioReconciler> resampler_;
  std::optional<std::uint32_t> layout_;
  bool fenced_ = false;
  std::uint64_t forgottenRevision_ = 0;
};

// Audio long before the first DeckLink frame cannot grow the preroll
// without end: the oldest block goes.
inline constexpr std::size_t kDeckLinkAudioPrerollLimit = 1024;

}  // namespace qel::app
