// Audio packets from the receivers on the media-ingress queue: decode, the
// speakers, the meter, the DeckLink audio timeline (or its preroll until
// DeckLink video anchors it) and the NDI playout. Packets name no stream:
// after the relay receiver announces that the publisher's stream may have
// changed, they are dropped until that stream's description has configured
// the output.
//
// Threads: the media-ingress queue. The audio state lock is held from the
// identity check to the DeckLink scheduling (the DeckLink output lock nested
// inside it); the video state lock is taken for the NDI hand-off only after
// both are released. Nothing here waits for the main loop.
//
// The speaker player is written after the audio state lock is released, not
// under it: its write runs on the player's own state queue, and that
// queue's deliveries may need this lock. The write is posted there without
// waiting for it: the queue runs what is posted in order, so the write keeps
// its place against stop, start and delay exactly as a write that waited
// (each in call order; a start this queue made for the packet has returned
// before its write is posted), and the ingest thread is spared a wakeup per
// packet. Writes stay in packet order since one queue ingests; a write that
// reaches a player retired meanwhile is dropped by it once stopped. The
// meter, which takes its own lock, is fed after the lock too.
//
// A route that needs another channel count rebuilds the speaker player: it
// is decided under the lock, started after it, and booked (with the packet
// that asked for it routed to it) under the lock again. Packets that arrive
// while a start is under way, here or in a configuration, find no speaker
// player and are not written to the speaker, as before any speaker output
// was made; the meter, DeckLink and NDI still get them.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/base/app_lock_ranks.hpp"
#include "app/audio_road/player_audio_road.hpp"
#include "app/base/player_deck_link_output_state.hpp"
#include "audio/audio_channel_router.hpp"
#include "audio/audio_reconciler.hpp"
#include "capture/decklink_output_device.hpp"
#include "codecs/aac_decoder_wrapper.hpp"
#include "codecs/audio_sample_conversion.hpp"
#include "codecs/opus_programme_decoder.hpp"
#include "core/captured_audio_samples.hpp"
#include "media/audio_player.hpp"
#include "media/external_video_playout.hpp"
#include "media/receiver_audio_meter.hpp"

namespace qel::app {
namespace {

using transport::SMAudioCodec;

std::vector<std::uint8_t> ingestBytesOfFloats(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// 16-bit little-endian integers or 32-bit floats, interleaved, to 32-bit
// floats; nothing for other widths or no channels. A trailing partial frame
// (a short or damaged packet) is left out.
std::optional<std::vector<std::uint8_t>> ingestPCMToFloat32(std::span<const std::uint8_t> data, std::int64_t bits,
                                                            std::int64_t channels) {
  if (channels < 1 || (bits != 16 && bits != 32)) return std::nullopt;
  const auto frameBytes = static_cast<std::size_t>(channels) * static_cast<std::size_t>(bits / 8);
  const auto whole = data.first(data.size() - data.size() % frameBytes);
  if (bits == 32) return std::vector<std::uint8_t>(whole.begin(), whole.end());
  return ingestBytesOfFloats(codecs::floatSamplesOf(whole, core::AudioSampleFormat::int16));
}

}  // namespace

void PlayerAudioRoad::ingestAudioPacket(std::span<const std::uint8_t> data, std::int64_t timestampUs,
                                        std::optional<std::span<const std::uint8_t>> extensionData,
                                        std::uint64_t /*generation*/, const std::optional<platform::Uuid>& attempt) {
  if (timestampUs < 0) return;
  auto presentationTime = platform::MediaTime(timestampUs, 1'000'000);
  RetiredAudioPlayers retired;
  std::optional<SpeakerBlock> speaker;
  std::optional<SpeakerStart> rebuild;
  std::shared_ptr<media::ReceiverAudioMeter> meter;
  std::optional<core::CapturedAudioSamples> ndiBlock;
  std::uint64_t audioGeneration = 0;
  {
    auto audio = state_.lock();
    // Packets are stamped with the attempt their receiver was made under.
    if (attempt != audio->audioPipelineAttemptID) return;
    // A changed stream's packets until its description configured the
    // output: read with the previous one's they are noise.
    if (audio->announcedAudioStream > audio->describedAudioStream) return;
    audioGeneration = audio->audioPipelineGeneration;
    std::optional<std::vector<std::uint8_t>> pcm;
    switch (audio->audioCodec) {
      case SMAudioCodec::none: return;
      case SMAudioCodec::pcm:
        pcm = ingestPCMToFloat32(data, audio->configuredPCMBitsPerSample, audio->configuredAudioChannels);
        break;
      case SMAudioCodec::aac:
        if (audio->aacDecoder) pcm = audio->aacDecoder->decode(data);
        break;
      case SMAudioCodec::opus:
        if (audio->opusDecoder) {
          auto decoded = audio->opusDecoder->decode(data, extensionData, presentationTime);
          if (decoded && decoded->audioData) {
            pcm = *decoded->audioData;
            presentationTime = decoded->timestamp;
          }
        }
        break;
    }
    if (!pcm || pcm->empty()) return;
    if (const auto channels = speakerRebuildChannels(*audio))
      rebuild = decideSpeakerStart(*audio, *channels, retired);
    else
      speaker = routeSpeakerAudio(*audio, *pcm);
    meter = audio->meterAccumulator;
    scheduleDeckLinkAudio(*audio, *pcm, presentationTime);
    ndiBlock = core::CapturedAudioSamples{.data = core::makeSharedBytes(std::move(*pcm)),
                                          .sampleRate = audio->configuredAudioSampleRate,
                                          .channelCount = audio->configuredAudioChannels,
                                          .timestamp = presentationTime,
                                          .format = core::AudioSampleFormat::float32,
                                          .formatDescription = std::nullopt};
  }
  if (rebuild) speaker = rebuildSpeakerOutput(std::move(*rebuild), *ndiBlock->data, retired);
  stopRetired(retired);
  if (speaker) {
    assertNoViewModelLockHeld();
    if (speakerWriteProbe_) speakerWriteProbe_();
    speaker->player->writeWithoutWaiting(std::move(speaker->samples), presentationTime);
  }
  if (meter) meter->process(*ndiBlock->data);
  handAudioToNdi(std::move(*ndiBlock), audioGeneration, attempt);
}

void PlayerAudioRoad::handAudioToNdi(core::CapturedAudioSamples block, std::uint64_t generation,
                                     const std::optional<platform::Uuid>& attempt) {
  // The NDI playout of this pipeline, if the NDI output runs.
  if (!publications_.ndiPlayout) return;
  if (const auto ndi = publications_.ndiPlayout(generation, attempt)) ndi->enqueueAudio(std::move(block));
}

void PlayerAudioRoad::announceAudioStream(std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                                          std::uint64_t stream) {
  auto audio = state_.lock();
  if (generation != audio->audioPipelineGeneration || attempt != audio->audioPipelineAttemptID) return;
  audio->announcedAudioStream = std::max(audio->announcedAudioStream, stream);
}

void PlayerAudioRoad::markAudioStreamDescribed(std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                                               std::uint64_t stream) {
  auto audio = state_.lock();
  if (generation != audio->audioPipelineGeneration || attempt != audio->audioPipelineAttemptID) return;
  audio->describedAudioStream = std::max(audio->describedAudioStream, stream);
}

std::optional<std::int64_t> PlayerAudioRoad::speakerRebuildChannels(const PlayerAudioState& audio) {
  if (audio.configuredAudioChannels < 1 || audio.configuredAudioSampleRate < 1) return std::nullopt;
  if (audio.speakerStartPending) return std::nullopt;  // its outcome decides
  const auto channels = speakerOutputShape(audio).outputChannels;
  if (audio.audioPlayer && audio.speakerPlaybackChannels == channels) return std::nullopt;
  if (audio.speakerRebuildFailedChannels == channels) return std::nullopt;  // that count failed already
  return channels;
}

std::optional<PlayerAudioRoad::SpeakerBlock> PlayerAudioRoad::routeSpeakerAudio(const PlayerAudioState& audio,
                                                                                std::span<const std::uint8_t> pcm) {
  if (audio.configuredAudioChannels < 1 || audio.configuredAudioSampleRate < 1) return std::nullopt;
  const auto shape = speakerOutputShape(audio);
  if (!audio.audioPlayer || audio.speakerPlaybackChannels != shape.outputChannels) return std::nullopt;
  auto routed = audio::AudioChannelRouter::route(
      pcm, static_cast<int>(audio.configuredAudioChannels), static_cast<int>(shape.programmeChannels), shape.route,
      audio.speakerMasterVolume, audio.speakerMasterMuted, audio.speakerMutedForReviewHold);
  if (!routed) return std::nullopt;
  return SpeakerBlock{.player = audio.audioPlayer, .samples = std::move(*routed)};
}

// The 48 kHz block for the DeckLink output: empty for a block without a rate
// or channels, the block itself at 48 kHz, else through the kept converter,
// whose channel count follows each block (a description may change it
// between two blocks). Empty when it cannot be converted yet.
std::vector<std::uint8_t> resampleAudioForDeckLink(PlayerAudioState& audio, std::span<const std::uint8_t> pcm,
                                                   std::int64_t sampleRate, std::int64_t channelCount,
                                                   const platform::MediaTime& presentationTime) {
  constexpr std::int64_t kDeckLinkRate = 48000;
  if (sampleRate < 1 || channelCount < 1) return {};
  if (sampleRate == kDeckLinkRate) return std::vector<std::uint8_t>(pcm.begin(), pcm.end());
  if (!audio.deckLinkAudioResampler)
    audio.deckLinkAudioResampler = std::make_shared<audio::AudioReconciler>(
        kDeckLinkRate, channelCount, /*preserveChannelOrder=*/true, /*isFilePlayback=*/false);
  audio.deckLinkAudioResampler->updateTarget(
      {.sampleRate = kDeckLinkRate, .channelCount = channelCount, .preserveChannelOrder = true});
  const core::CapturedAudioSamples input{.data = core::makeSharedBytes(pcm),
                                         .sampleRate = sampleRate,
                                         .channelCount = channelCount,
                                         .timestamp = presentationTime,
                                         .format = core::AudioSampleFormat::float32,
                                         .formatDescription = std::nullopt};
  auto converted = audio.deckLinkAudioResampler->convert(input);
  if (!converted || core::byteCount(converted->data) == 0) return {};
  return *converted->data;
}

// The speaker layout the road keeps as a number, back as the output's tag.
static std::optional<capture::AudioChannelLayoutTag> deckLinkSourceLayout(std::optional<std::uint32_t> layout) {
  if (!layout || *layout > static_cast<std::uint32_t>(capture::AudioChannelLayoutTag::discrete)) return std::nullopt;
  return static_cast<capture::AudioChannelLayoutTag>(*layout);
}

void PlayerAudioRoad::scheduleDeckLinkAudio(PlayerAudioState& audio, std::span<const std::uint8_t> pcm,
                                            const platform::MediaTime& presentationTime) {
  auto deckLink = deckLinkOutput_.lock();
  const auto output = deckLink->deckLinkOutput;
  if (!output || audio.deckLinkAudioFenced || !output->isAudioActive(48000)) return;
  auto block = resampleAudioForDeckLink(audio, pcm, audio.configuredAudioSampleRate, audio.configuredAudioChannels,
                                        presentationTime);
  if (block.empty()) return;
  const auto channels = static_cast<int>(audio.configuredAudioChannels);
  if (!audio.deckLinkAudioTimeline.audioOrigin()) {
    // Held until DeckLink video anchors the timeline; bounded so audio long
    // before the first frame cannot grow it without end.
    auto& preroll = audio.deckLinkAudioPreroll;
    if (preroll.size() >= kDeckLinkAudioPrerollLimit) preroll.erase(preroll.begin());
    preroll.push_back(DeckLinkAudioBlock{.samples = {},
                                         .pts = presentationTime.seconds(),
                                         .channels = channels,
                                         .sourceLayout = audio.deckLinkAudioLayout});
    auto& samples = preroll.back().samples;
    samples.resize(block.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), block.data(), samples.size() * sizeof(float));
    return;
  }
  // Invalid until the card's clock runs, which the timeline expects.
  const auto hardwareTime = output->scheduledStreamTime(audio::PlayerOutputTimeline::kOutputRate);
  // The timeline passes failures on as error codes; the device's own text
  // rides beside it for the message.
  std::string failureText;
  const auto write = [&output, &failureText](
                         std::span<const std::uint8_t> samples, std::int64_t frameCount, std::int64_t at,
                         int writeChannels,
                         std::optional<std::uint32_t> layout) -> std::expected<std::int64_t, std::error_code> {
    auto written =
        output->scheduleAudio(samples, frameCount, at, std::nullopt, writeChannels, deckLinkSourceLayout(layout));
    if (written) return *written;
    failureText = capture::describe(written.error());
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  auto scheduled = audio.deckLinkAudioTimeline.scheduleAudio(core::makeSharedBytes(std::move(block)), presentationTime,
                                                             channels, audio.deckLinkAudioLayout,
                                                             audio.audioOutputDelayMs, hardwareTime, write);
  if (scheduled || audio.deckLinkAudioFenced) return;
  // One message, and DeckLink audio stays off until the output restarts.
  audio.deckLinkAudioFenced = true;
  if (failureText.empty()) failureText = scheduled.error().message();
  auto text = "DeckLink audio output failed: " + failureText + ". Restart DeckLink output to resume audio.";
  const auto generation = audio.audioPipelineGeneration;
  const auto attempt = audio.audioPipelineAttemptID;
  publishDeckLinkAudioFailure(generation, attempt, output, std::move(text));
}

}  // namespace qel::app
