// Audio packets from the receivers on the media-ingress queue: decode, the
// speakers, the meter, the DeckLink output's sound (its preroll until
// DeckLink video anchors it) and the NDI playout. Packets name no stream:
// after the relay receiver announces that the publisher's stream may have
// changed, they are dropped until that stream's description has configured
// the output.
//
// Threads: the media-ingress queue. The audio state lock is held twice per
// packet and only over the state: first for the identity check and a copy of
// what the packet is decoded with, then, after the decode, to check that the
// pipeline and its configuration are still the ones it was decoded under and
// to copy the speaker's routing. A packet decoded while a configuration, a
// pipeline start or a teardown replaced the decoders is dropped there: its
// samples are of a configuration no longer in effect. The decoders are safe
// to use from here while another thread closes them (each holds its own
// lock; a closed one decodes nothing). The channel router, the speaker, the
// meter, the DeckLink output's sound (under the DeckLink output lock alone)
// and the NDI hand-off all run after the lock is released. Nothing here waits
// for the main loop.
//
// The speaker player is written with no lock held: its write runs on the
// player's own state queue, and that queue's deliveries may need the audio
// state lock. The write is posted there without waiting for it: the queue
// runs what is posted in order, so the write keeps its place against stop,
// start and delay exactly as a write that waited (each in call order; a start
// this queue made for the packet has returned before its write is posted),
// and the ingest thread is spared a wakeup per packet. Writes stay in packet
// order since one queue ingests; a write that reaches a player retired
// meanwhile is dropped by it once stopped.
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

#include "app/audio_road/player_audio_road.hpp"
#include "app/base/app_lock_ranks.hpp"
#include "app/outputs/player_deck_link_output_state.hpp"
#include "app/outputs/player_deck_link_sound.hpp"
#include "audio/audio_channel_router.hpp"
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
  IngestDecoding decoding;
  {
    auto audio = state_.lock();
    // Packets are stamped with the attempt their receiver was made under.
    if (attempt != audio->audioPipelineAttemptID) return;
    // A changed stream's packets until its description configured the
    // output: read with the previous one's they are noise.
    if (audio->announcedAudioStream > audio->describedAudioStream) return;
    if (audio->audioCodec == SMAudioCodec::none) return;
    decoding = IngestDecoding{.codec = audio->audioCodec,
                              .aac = audio->aacDecoder,
                              .opus = audio->opusDecoder,
                              .pcmBitsPerSample = audio->configuredPCMBitsPerSample,
                              .channels = audio->configuredAudioChannels,
                              .generation = audio->audioPipelineGeneration,
                              .revision = audio->audioConfigurationRevision};
  }
  assertNoViewModelLockHeld();
  if (decodeProbe_) decodeProbe_();
  auto pcm = decodePacket(decoding, data, extensionData, presentationTime);
  if (!pcm || pcm->empty()) return;

  RetiredAudioPlayers retired;
  std::optional<SpeakerRouting> routing;
  std::optional<SpeakerStart> rebuild;
  std::shared_ptr<media::ReceiverAudioMeter> meter;
  std::int64_t sampleRate = 0;
  double outputDelayMs = 0;
  {
    auto audio = state_.lock();
    if (attempt != audio->audioPipelineAttemptID || decoding.generation != audio->audioPipelineGeneration ||
        decoding.revision != audio->audioConfigurationRevision)
      return;
    if (const auto channels = speakerRebuildChannels(*audio))
      rebuild = decideSpeakerStart(*audio, *channels, retired);
    else
      routing = speakerRouting(*audio);
    meter = audio->meterAccumulator;
    sampleRate = audio->configuredAudioSampleRate;
    outputDelayMs = audio->audioOutputDelayMs;
  }
  if (rebuild) routing = rebuildSpeakerOutput(std::move(*rebuild), retired);
  stopRetired(retired);
  if (routing) {
    if (auto speaker = routeSpeakerAudio(std::move(*routing), *pcm)) {
      assertNoViewModelLockHeld();
      if (speakerWriteProbe_) speakerWriteProbe_();
      speaker->player->writeWithoutWaiting(std::move(speaker->samples), presentationTime);
    }
  }
  if (meter) meter->process(*pcm);
  handAudioToDeckLink(DeckLinkSoundBlock{.pcm = *pcm,
                                         .presentationTime = presentationTime,
                                         .sampleRate = sampleRate,
                                         .channels = decoding.channels,
                                         .outputDelayMs = outputDelayMs,
                                         .configurationRevision = decoding.revision},
                      decoding.generation, attempt);
  handAudioToNdi(core::CapturedAudioSamples{.data = core::makeSharedBytes(std::move(*pcm)),
                                            .sampleRate = sampleRate,
                                            .channelCount = decoding.channels,
                                            .timestamp = presentationTime,
                                            .format = core::AudioSampleFormat::float32,
                                            .formatDescription = std::nullopt},
                 decoding.generation, attempt);
}

std::optional<std::vector<std::uint8_t>> PlayerAudioRoad::decodePacket(
    const IngestDecoding& decoding, std::span<const std::uint8_t> data,
    std::optional<std::span<const std::uint8_t>> extension, platform::MediaTime& presentationTime) {
  switch (decoding.codec) {
    case SMAudioCodec::none: return std::nullopt;
    case SMAudioCodec::pcm: return ingestPCMToFloat32(data, decoding.pcmBitsPerSample, decoding.channels);
    case SMAudioCodec::aac:
      if (!decoding.aac) return std::nullopt;
      return decoding.aac->decode(data);
    case SMAudioCodec::opus: {
      if (!decoding.opus) return std::nullopt;
      auto decoded = decoding.opus->decode(data, extension, presentationTime);
      if (!decoded || !decoded->audioData) return std::nullopt;
      presentationTime = decoded->timestamp;
      return *decoded->audioData;
    }
  }
  return std::nullopt;
}

void PlayerAudioRoad::handAudioToDeckLink(const DeckLinkSoundBlock& block, std::uint64_t generation,
                                          const std::optional<platform::Uuid>& attempt) {
  std::shared_ptr<capture::DeckLinkOutputDevice> output;
  std::optional<std::string> failure;
  {
    auto deckLink = deckLinkOutput_->lock();
    output = deckLink->deckLinkOutput;
    if (!output) return;
    failure = deckLink->sound.accept(*output, block);
  }
  // One message, and DeckLink audio stays off until the output restarts.
  if (failure) publishDeckLinkAudioFailure(generation, attempt, std::move(output), std::move(*failure));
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

std::optional<PlayerAudioRoad::SpeakerRouting> PlayerAudioRoad::speakerRouting(const PlayerAudioState& audio) {
  if (audio.configuredAudioChannels < 1 || audio.configuredAudioSampleRate < 1) return std::nullopt;
  const auto shape = speakerOutputShape(audio);
  if (!audio.audioPlayer || audio.speakerPlaybackChannels != shape.outputChannels) return std::nullopt;
  return SpeakerRouting{.player = audio.audioPlayer,
                        .channels = audio.configuredAudioChannels,
                        .programmeChannels = shape.programmeChannels,
                        .route = shape.route,
                        .volume = audio.speakerMasterVolume,
                        .muted = audio.speakerMasterMuted,
                        .mutedForReviewHold = audio.speakerMutedForReviewHold};
}

std::optional<PlayerAudioRoad::SpeakerBlock> PlayerAudioRoad::routeSpeakerAudio(SpeakerRouting routing,
                                                                                std::span<const std::uint8_t> pcm) {
  auto routed = audio::AudioChannelRouter::route(pcm, static_cast<int>(routing.channels),
                                                 static_cast<int>(routing.programmeChannels), routing.route,
                                                 routing.volume, routing.muted, routing.mutedForReviewHold);
  if (!routed) return std::nullopt;
  return SpeakerBlock{.player = std::move(routing.player), .samples = std::move(*routed)};
}

}  // namespace qel::app
