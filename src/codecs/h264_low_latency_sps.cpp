#include "codecs/h264_low_latency_sps.hpp"

#include <algorithm>
#include <array>

namespace qel::codecs {
namespace {

using Bits = H264LowLatencySPS::Bits;
using Failure = Bits::Failure;

constexpr std::array<std::uint32_t, 13> kHighProfiles = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};

std::unexpected<Failure> invalid() { return std::unexpected(Failure::invalid); }

std::expected<void, Failure> skip(Bits& bits, int n) {
  while (n > 0) {
    const int chunk = std::min(n, 31);
    if (!bits.readBits(chunk)) return invalid();
    n -= chunk;
  }
  return {};
}

// Unescapes the payload; a 03 after two zeros must be followed by a byte of
// at most 03, or the input is refused.
std::optional<std::vector<std::uint8_t>> unescaped(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  int zeros = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const auto byte = payload[i];
    if (zeros >= 2 && byte == 0x03) {
      if (i + 1 >= payload.size() || payload[i + 1] > 0x03) return std::nullopt;
      zeros = 0;
      continue;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::expected<void, Failure> skipScalingList(Bits& bits, int size) {
  std::int64_t lastScale = 8;
  std::int64_t nextScale = 8;
  for (int j = 0; j < size; ++j) {
    if (nextScale != 0) {
      QEL_READ_OR_RETURN(const std::uint32_t code, bits.readUE());
      const std::int64_t delta = (code & 1) ? std::int64_t{(code + 1) / 2} : -std::int64_t{code / 2};
      nextScale = (((lastScale + delta) % 256) + 256) % 256;
      if (nextScale != 0) lastScale = nextScale;
    }
  }
  return {};
}

// Reads the SPS up to where the rewrite starts; the values the rewrite
// needs come back in the out-parameters.
struct Layout {
  std::size_t prefixBits = 0;  // payload bits kept unchanged
  bool vuiPresent = false;     // whether the SPS had a VUI
  std::array<std::uint32_t, 7> restriction{1, 0, 0, 16, 16, 0, 0};
};

std::expected<Layout, Failure> readLayout(Bits& bits) {
  Layout layout;
  QEL_READ_OR_RETURN(const std::uint32_t profileIdc, bits.readBits(8));
  if (auto s = skip(bits, 16); !s) return invalid();
  if (!bits.readUE()) return invalid();  // seq_parameter_set_id
  if (std::ranges::find(kHighProfiles, profileIdc) != kHighProfiles.end()) {
    QEL_READ_OR_RETURN(const std::uint32_t chromaFormatIdc, bits.readUE());
    if (chromaFormatIdc > 3) return invalid();
    if (chromaFormatIdc == 3 && !bits.readBits(1)) return invalid();
    QEL_READ_OR_RETURN(const std::uint32_t lumaMinus8, bits.readUE());
    QEL_READ_OR_RETURN(const std::uint32_t chromaMinus8, bits.readUE());
    if (lumaMinus8 > 6 || chromaMinus8 > 6) return invalid();
    if (!bits.readBits(1)) return invalid();  // qpprime_y_zero_transform_bypass_flag
    QEL_READ_OR_RETURN(const std::uint32_t scalingMatrix, bits.readBits(1));
    if (scalingMatrix) {
      const int lists = chromaFormatIdc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        QEL_READ_OR_RETURN(const std::uint32_t present, bits.readBits(1));
        if (present) QEL_SKIP_OR_RETURN(skipScalingList(bits, i < 6 ? 16 : 64));
      }
    }
  }
  QEL_READ_OR_RETURN(const std::uint32_t log2MaxFrameNumMinus4, bits.readUE());
  if (log2MaxFrameNumMinus4 > 12) return invalid();
  QEL_READ_OR_RETURN(const std::uint32_t pocType, bits.readUE());
  if (pocType == 0) {
    QEL_READ_OR_RETURN(const std::uint32_t log2MaxPocLsbMinus4, bits.readUE());
    if (log2MaxPocLsbMinus4 > 12) return invalid();
  } else if (pocType == 1) {
    if (!bits.readBits(1) || !bits.readUE() || !bits.readUE()) return invalid();
    QEL_READ_OR_RETURN(const std::uint32_t cycle, bits.readUE());
    if (cycle > 255) return invalid();
    for (std::uint32_t i = 0; i < cycle; ++i) {
      if (!bits.readUE()) return invalid();
    }
  } else if (pocType > 2) {
    return invalid();
  }
  QEL_READ_OR_RETURN(const std::uint32_t maxNumRefFrames, bits.readUE());
  if (maxNumRefFrames > 16) return invalid();
  if (!bits.readBits(1) || !bits.readUE() || !bits.readUE()) return invalid();  // gaps, width, height
  QEL_READ_OR_RETURN(const std::uint32_t frameMbsOnly, bits.readBits(1));
  if (!frameMbsOnly) return invalid();
  if (!bits.readBits(1)) return invalid();  // direct_8x8_inference_flag
  QEL_READ_OR_RETURN(const std::uint32_t cropping, bits.readBits(1));
  if (cropping) {
    for (int i = 0; i < 4; ++i) {
      if (!bits.readUE()) return invalid();
    }
  }

  layout.prefixBits = bits.bitOffset();
  QEL_READ_OR_RETURN(const std::uint32_t vuiPresent, bits.readBits(1));
  layout.vuiPresent = vuiPresent != 0;
  layout.restriction[6] = maxNumRefFrames;
  if (!layout.vuiPresent) return layout;

  QEL_READ_OR_RETURN(const std::uint32_t aspectRatio, bits.readBits(1));
  if (aspectRatio) {
    QEL_READ_OR_RETURN(const std::uint32_t idc, bits.readBits(8));
    if (idc == 255) QEL_SKIP_OR_RETURN(skip(bits, 32));
  }
  QEL_READ_OR_RETURN(const std::uint32_t overscan, bits.readBits(1));
  if (overscan) QEL_SKIP_OR_RETURN(skip(bits, 1));
  QEL_READ_OR_RETURN(const std::uint32_t videoSignal, bits.readBits(1));
  if (videoSignal) {
    QEL_SKIP_OR_RETURN(skip(bits, 4));
    QEL_READ_OR_RETURN(const std::uint32_t colourDescription, bits.readBits(1));
    if (colourDescription) QEL_SKIP_OR_RETURN(skip(bits, 24));
  }
  QEL_READ_OR_RETURN(const std::uint32_t chromaLocation, bits.readBits(1));
  if (chromaLocation && (!bits.readUE() || !bits.readUE())) return invalid();
  QEL_READ_OR_RETURN(const std::uint32_t timing, bits.readBits(1));
  if (timing) QEL_SKIP_OR_RETURN(skip(bits, 65));
  QEL_READ_OR_RETURN(const std::uint32_t nalHrd, bits.readBits(1));
  if (nalHrd) QEL_SKIP_OR_RETURN(H264LowLatencySPS::skipHRDParameters(bits));
  QEL_READ_OR_RETURN(const std::uint32_t vclHrd, bits.readBits(1));
  if (vclHrd) QEL_SKIP_OR_RETURN(H264LowLatencySPS::skipHRDParameters(bits));
  if (nalHrd || vclHrd) QEL_SKIP_OR_RETURN(skip(bits, 1));  // low_delay_hrd_flag
  QEL_SKIP_OR_RETURN(skip(bits, 1));                        // pic_struct_present_flag
  layout.prefixBits = bits.bitOffset();

  QEL_READ_OR_RETURN(const std::uint32_t restricted, bits.readBits(1));
  if (restricted) {
    QEL_READ_OR_RETURN(layout.restriction[0], bits.readBits(1));
    for (std::size_t i = 1; i < 7; ++i) {
      QEL_READ_OR_RETURN(layout.restriction[i], bits.readUE());
    }
    if (layout.restriction[6] < maxNumRefFrames || layout.restriction[6] > 16) return invalid();
    layout.restriction[5] = 0;
  }
  return layout;
}

// rbsp_trailing_bits(): a 1, then only zeros to the end.
bool trailingBitsFollow(Bits& bits) {
  const auto stop = bits.readBits(1);
  if (!stop || *stop != 1) return false;
  const auto& bytes = bits.bytes();
  for (std::size_t i = bits.bitOffset(); i < bits.bitCount(); ++i) {
    if ((bytes[i / 8] >> (7 - i % 8)) & 1) return false;
  }
  return true;
}

std::vector<std::uint8_t> packed(const std::vector<std::uint8_t>& bitList) {
  std::vector<std::uint8_t> bytes((bitList.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bitList.size(); ++i) {
    if (bitList[i]) bytes[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  return bytes;
}

}  // namespace

std::expected<void, Failure> H264LowLatencySPS::skipHRDParameters(Bits& bits) {
  QEL_READ_OR_RETURN(const std::uint32_t cpbCountMinus1, bits.readUE());
  if (cpbCountMinus1 + 1 > 32) return invalid();
  QEL_SKIP_OR_RETURN(skip(bits, 8));
  for (std::uint32_t i = 0; i <= cpbCountMinus1; ++i) {
    if (!bits.readUE() || !bits.readUE() || !bits.readBits(1)) return invalid();
  }
  return skip(bits, 20);
}

std::vector<std::uint8_t> H264LowLatencySPS::ueBits(std::uint32_t v) {
  const std::uint64_t coded = std::uint64_t{v} + 1;
  int n = 0;
  while ((coded >> (n + 1)) != 0) ++n;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n), 0);
  for (int i = n; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((coded >> i) & 1));
  return out;
}

std::vector<std::uint8_t> H264LowLatencySPS::leadingBits(std::size_t n, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  n = std::min(n, bytes.size() * 8);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>((bytes[i / 8] >> (7 - i % 8)) & 1));
  return out;
}

std::optional<std::vector<std::uint8_t>> H264LowLatencySPS::rewrite(std::span<const std::uint8_t> sps) {
  if (sps.size() < 5 || sps.size() > 4096 || (sps[0] & 0x1F) != 7) return std::nullopt;
  auto payload = unescaped(sps.subspan(1));
  if (!payload || payload->size() < 3) return std::nullopt;
  Bits bits(*payload);
  const auto layout = readLayout(bits);
  if (!layout || !trailingBitsFollow(bits)) return std::nullopt;

  auto bitList = leadingBits(layout->prefixBits, *payload);
  if (!layout->vuiPresent) {
    bitList.push_back(1);                 // vui_parameters_present_flag
    bitList.insert(bitList.end(), 8, 0);  // every VUI flag before the restriction clear
  }
  bitList.push_back(1);  // bitstream_restriction_flag
  bitList.push_back(static_cast<std::uint8_t>(layout->restriction[0] & 1));
  for (std::size_t i = 1; i < 7; ++i) {
    const auto code = ueBits(layout->restriction[i]);
    bitList.insert(bitList.end(), code.begin(), code.end());
  }
  bitList.push_back(1);  // rbsp_stop_one_bit
  while (bitList.size() % 8) bitList.push_back(0);

  std::vector<std::uint8_t> out{sps[0]};
  int zeros = 0;
  for (const auto byte : packed(bitList)) {
    if (zeros >= 2 && byte <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace qel::codecs
