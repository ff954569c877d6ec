/*
 * Turns OpusHead bytes into a checked descriptor and supplies the channel tables for multichannel
 * audio. Parsing tests length and signature before it reads fields, then either fills in the
 * implied mono/stereo layout or reads the explicit stream counts and mapping. When there is no
 * header, a fixed table gives the stream split for 3 to 8 channels. Its mapping yields Vorbis
 * order, which the decode order table and the in-place reorder then turn into player order.
 * Nothing here keeps mutable state.
 */
#include "codecs/opus_head.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace qel::codecs {
namespace {

using core::AudioEncodingError;

constexpr std::size_t kFixedHeaderSize = 19;
// Bytes 19 and 20 hold the stream and coupled counts, so the table begins just after them.
constexpr std::size_t kMappingTableOffset = 21;

// The caller must have checked that at + 1 is in range. Bytes 0x38 0x01 give 0x0138, or 312.
std::uint16_t littleEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t littleEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Each byte is widened to unsigned before shifting, since a top byte of 0x80 or more would
  // otherwise reach the sign bit of int.
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

constexpr std::array<std::array<std::uint8_t, 8>, 9> kDecodeOrders{{
    {},
    {},
    {},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 3, 4, 5},
    {0, 2, 1, 7, 3, 4, 5, 6},
}};

// Rows are indexed by channel count and zero-padded to eight. With six channels, decode[3] is 5
// and encode[5] is 3, so applying both restores LFE to its place.
constexpr std::array<std::array<std::uint8_t, 8>, 9> kEncodeOrders{{
    {},
    {},
    {},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 4, 5, 3},
    {0, 2, 1, 4, 5, 6, 3},
    {0, 2, 1, 4, 5, 6, 7, 3},
}};

std::span<const std::uint8_t> orderFrom(const std::array<std::array<std::uint8_t, 8>, 9>& table,
                                        std::int64_t channelCount) {
  if (channelCount < 3 || channelCount > 8) return {};
  // Trims the row's padding, so the span's length equals the channel count. The view points into a
  // static table and stays valid.
  return std::span(table[static_cast<std::size_t>(channelCount)]).first(static_cast<std::size_t>(channelCount));
}

}  // namespace

std::expected<OpusHeadDescriptor, AudioEncodingError> parseOpusHead(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFixedHeaderSize || std::memcmp(bytes.data(), "OpusHead", 8) != 0) {
    return std::unexpected(AudioEncodingError::initializationFailed("Invalid OpusHead descriptor"));
  }
  OpusHeadDescriptor head;
  head.channelCount = bytes[9];
  if (head.channelCount == 0) {
    return std::unexpected(AudioEncodingError::initializationFailed("OpusHead has no channels"));
  }
  head.preSkip = littleEndian16(bytes, 10);
  head.inputSampleRate = littleEndian32(bytes, 12);
  // The cast restores the sign: 0xFF00 becomes -256, which is -1 dB in Q7.8.
  head.outputGain = static_cast<std::int16_t>(littleEndian16(bytes, 16));
  head.mappingFamily = bytes[18];

  // Family 0 carries no mapping table, so the layout follows from the channel count alone.
  if (head.mappingFamily == 0) {
    if (head.channelCount > 2) {
      return std::unexpected(AudioEncodingError::initializationFailed("OpusHead family 0 supports mono/stereo only"));
    }
    head.streamCount = 1;
    head.coupledStreamCount = head.channelCount == 2 ? 1 : 0;
    head.channelMapping = head.channelCount == 2 ? std::vector<std::uint8_t>{0, 1} : std::vector<std::uint8_t>{0};
    return head;
  }

  const auto channels = static_cast<std::size_t>(head.channelCount);
  // Must precede the reads of bytes 19 and 20. Six channels need at least 27 bytes.
  if (bytes.size() < kMappingTableOffset + channels) {
    return std::unexpected(AudioEncodingError::initializationFailed("OpusHead mapping table is truncated"));
  }
  head.streamCount = bytes[19];
  head.coupledStreamCount = bytes[20];
  head.channelMapping.assign(bytes.begin() + kMappingTableOffset, bytes.begin() + kMappingTableOffset + channels);
  if (head.streamCount == 0 || head.streamCount < head.coupledStreamCount) {
    return std::unexpected(AudioEncodingError::initializationFailed("OpusHead stream counts are invalid"));
  }
  // A coupled stream decodes to two channels, so the sum is the decoded channel count. The 64-bit
  // fields keep it from wrapping: 200 + 100 is seen as 300.
  if (head.streamCount + head.coupledStreamCount >= 256) {
    return std::unexpected(AudioEncodingError::initializationFailed("OpusHead coded channel count is invalid"));
  }
  return head;
}

std::string MissingOpusHead::description() const {
  return fmt::format("An OpusHead is required to decode {} channels", channelCount);
}

std::optional<DefaultOpusLayout> defaultOpusLayout(std::int64_t channelCount) {
  switch (channelCount) {
    case 3: return DefaultOpusLayout{2, 1, {0, 2, 1}};
    case 4: return DefaultOpusLayout{2, 2, {0, 1, 2, 3}};
    // Coupled pairs are numbered first, then mono streams. Here channels 0 to 3 come from two
    // pairs and 4 is the mono centre, placed second as Vorbis order wants.
    case 5: return DefaultOpusLayout{3, 2, {0, 4, 1, 2, 3}};
    case 6: return DefaultOpusLayout{4, 2, {0, 4, 1, 2, 3, 5}};
    case 7: return DefaultOpusLayout{4, 3, {0, 4, 1, 2, 3, 5, 6}};
    case 8: return DefaultOpusLayout{5, 3, {0, 6, 1, 2, 3, 4, 5, 7}};
    default: return std::nullopt;
  }
}

std::span<const std::uint8_t> opusDecodeChannelOrder(std::int64_t channelCount) {
  return orderFrom(kDecodeOrders, channelCount);
}

std::span<const std::uint8_t> opusEncodeChannelOrder(std::int64_t channelCount) {
  return orderFrom(kEncodeOrders, channelCount);
}

void reorderOpusChannels(std::span<float> samples, std::span<const std::uint8_t> order) {
  const std::size_t channels = order.size();
  if (channels == 0 || samples.size() % channels != 0) return;
  // A copy of the frame is needed because writes land in the source: with {0, 2, 1}, slot 2 would
  // otherwise read the already replaced slot 1. It limits an order to eight entries.
  std::array<float, 8> frame{};
  for (std::size_t at = 0; at < samples.size(); at += channels) {
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), channels, frame.begin());
    for (std::size_t i = 0; i < channels; ++i) samples[at + i] = frame[order[i]];
  }
}

bool isOpusRate(std::int64_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

}  // namespace qel::codecs
