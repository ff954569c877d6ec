// Opus decoding of arbitrary packets on a stereo decoder and a 6-channel
// surround decoder (no header, the default stream layout), as received
// audio frames reach them. The input is a run of records
//   u8 op, u16 length, `length` bytes
// where op bit 0 picks the decoder and op bit 1 asks for a concealed frame
// instead of decoding the bytes.
//
// Promises checked: a decode gives whole frames of the decoder's channels,
// at most 120 ms, and a failure is counted; concealment gives at most 20 ms.
#include <cstddef>
#include <cstdint>
#include <span>

#include <spdlog/spdlog.h>

#include "fuzz_target.hpp"
#include "codecs/opus_decoder_wrapper.hpp"
#include "core/encoded_audio.hpp"
#include "fuzz_support.hpp"

using namespace qel;

namespace {

void checkBlock(const core::CapturedAudio& audio, const codecs::OpusDecoderWrapper& decoder, std::int64_t mostFrames) {
  const auto bytes = core::byteCount(audio.audioData);
  const auto frameBytes = static_cast<std::size_t>(decoder.channelCount()) * sizeof(float);
  fuzz::require(bytes % frameBytes == 0);
  fuzz::require(bytes / frameBytes <= static_cast<std::size_t>(mostFrames));
  fuzz::require(audio.channelCount == decoder.channelCount() && audio.sampleRate == decoder.sampleRate());
}

}  // namespace

// Each input builds decoders, which log their creation: kept quiet.
QEL_FUZZ_TARGET(opus_decode, data, size) {
  auto stereo = codecs::OpusDecoderWrapper::create(48000, 2, std::nullopt);
  auto surround = codecs::OpusDecoderWrapper::create(48000, 6, std::nullopt);
  if (!stereo || !surround) fuzz::broken();

  platform::ByteReader reader(std::span(data, size));
  while (const auto record = fuzz::nextOpRecord(reader)) {
    auto& decoder = (record->op & 1) ? **surround : **stereo;
    if (record->op & 2) {
      if (const auto concealed = decoder.concealLostPacket()) checkBlock(*concealed, decoder, 960);
      continue;
    }
    const auto errorsBefore = decoder.statistics().totalErrors;
    core::EncodedAudio packet;
    packet.audioData = core::makeSharedBytes(record->body);
    packet.format = core::AudioFormat::opus;
    const auto decoded = decoder.decode(packet);
    if (decoded) {
      checkBlock(*decoded, decoder, 5760);
    } else {
      fuzz::require(record->body.empty() || decoder.statistics().totalErrors == errorsBefore + 1);
    }
  }
  return 0;
}
