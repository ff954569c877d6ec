/*
 * Runs the output's cadence, timecode, colour packing and test surface code on fixed inputs and
 * records named results. The run fills three maps: the checks, and the sample counts and timecode
 * texts behind some of them, which are kept even when a check fails. The colour probe packs
 * generated ramps into memory and reads the packed bits back with the small helpers at the top, so
 * no card is involved. The JSON functions write and read the same three maps, and reading stops a
 * map at its first bad member.
 */
#include "capture/decklink_output_software_qualification.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "capture/decklink/decklink_timecode_math.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/decklink_rational_cadence.hpp"
#include "capture/output_test_signal_overlay_probe.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::capture {

namespace {

constexpr std::int64_t kSampleRate = 48000;
// A whole number of cadence periods for each rate: 23.976 takes 2002 samples per frame, while
// 29.97 and 59.94 repeat every 5 frames, with 8008 and 4004 samples.
constexpr std::int64_t kCadenceFrames = 20;

struct CadenceRow {
  std::string_view name;
  std::int64_t numerator;
  std::int64_t denominator;
};
constexpr std::array<CadenceRow, 3> kCadenceRows{{
    {"23.976", 24000, 1001},
    {"29.97", 30000, 1001},
    {"59.94", 60000, 1001},
}};

std::string dropFrameText(std::int64_t frame, std::int64_t numerator) {
  return DeckLinkTimecodeMath::components(frame, numerator, 1001, true).text();
}

// Reads four bytes as a little-endian word; the caller must keep at + 3 inside the buffer.
std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Extracts one 10-bit component; a 'v210' word holds three, at shifts 0, 10 and 20.
std::uint32_t bits(std::uint32_t value, int shift) { return (value >> shift) & 0x3FFu; }

// The luma of pixel `pixel` of a 'v210' row.
std::uint32_t v210Luma(const std::vector<std::uint8_t>& row, int pixel) {
  // Six pixels share a block of 16 bytes. Pixel 8 is the third of the second block, so its luma is
  // in the word at byte 20, shift 20.
  const std::size_t block = static_cast<std::size_t>(pixel / 6) * 16;
  switch (pixel % 6) {
    case 0: return bits(word(row, block), 10);
    case 1: return bits(word(row, block + 4), 0);
    case 2: return bits(word(row, block + 4), 20);
    case 3: return bits(word(row, block + 8), 10);
    case 4: return bits(word(row, block + 12), 0);
    default: return bits(word(row, block + 12), 20);
  }
}

// Checks both chroma components of the first row's blocks; neutral is 512 in 10 bits, with 2 codes
// allowed either way.
bool v210ChromaNeutral(const std::vector<std::uint8_t>& row, int blocks) {
  for (int k = 0; k < blocks; ++k) {
    const std::size_t b = static_cast<std::size_t>(k) * 16;
    const std::array<std::uint32_t, 6> chroma{
        bits(word(row, b), 0),      bits(word(row, b), 20),      bits(word(row, b + 4), 10),
        bits(word(row, b + 8), 0),  bits(word(row, b + 8), 20),  bits(word(row, b + 12), 10),
    };
    if (!std::ranges::all_of(chroma, [](std::uint32_t v) { return v >= 510 && v <= 514; })) return false;
  }
  return true;
}

}  // namespace

DeckLinkOutputSoftwareQualification DeckLinkOutputSoftwareQualification::run() {
  DeckLinkOutputSoftwareQualification report;

  bool phaseExact = true;
  for (const auto& row : kCadenceRows) {
    const DeckLinkRationalCadence cadence(row.numerator, row.denominator);
    std::vector<std::int64_t> counts;
    for (std::int64_t n = 0; n < kCadenceFrames; ++n) {
      const auto [start, end] = cadence.sampleRange(n, kSampleRate);
      counts.push_back(end - start);
    }
    std::int64_t total = 0;
    for (auto count : counts) total += count;
    // The expected totals divide exactly: 20 * 48000 * 1001 / 24000 is 40040, and the other rows
    // give 32032 and 16016. Multiplying first keeps integer division from losing the fraction.
    // Once false, the flag stays false for later rows.
    if (phaseExact && total != kCadenceFrames * kSampleRate * row.denominator / row.numerator) phaseExact = false;
    report.audioCadences[std::string(row.name)] = std::move(counts);
  }
  report.checks["exact_rational_audio_phase"] = phaseExact;

  // Both checkpoints are the first frame of minute one, where drop-frame counting skips numbers:
  // two at 29.97, so frame 1800 reads ;02, and four at 59.94, so frame 3600 reads ;04.
  const auto at2997 = dropFrameText(1800, 30000);
  const auto at5994 = dropFrameText(3600, 60000);
  report.checks["drop_frame_29_97"] = at2997 == "00:01:00;02";
  report.checks["drop_frame_59_94"] = at5994 == "00:01:00;04";
  report.timecodeCheckpoints["29.97_frame_1800"] = at2997;
  report.timecodeCheckpoints["59.94_frame_3600"] = at5994;

  report.checks["production_colour_packer"] = DeckLinkOutputColorTransformProbe::verify();
  report.checks["dynamic_test_surface"] = OutputTestSignalOverlayProbe::verify();
  return report;
}

bool DeckLinkOutputSoftwareQualification::allChecksPassed() const {
  return std::ranges::all_of(checks, [](const auto& check) { return check.second; });
}

platform::Json DeckLinkOutputSoftwareQualification::toJson() const {
  platform::Json object = platform::Json::object();
  object["checks"] = checks;
  object["audioCadences"] = audioCadences;
  object["timecodeCheckpoints"] = timecodeCheckpoints;
  return object;
}

namespace {

// An object whose every member reads with `read`.
template <class Reader>
auto jsonDictionary(Reader read) {
  // The returned reader extends the path with each key, so an error points at the member that
  // failed. No partial map is returned.
  return [read](const platform::Json& value,
                std::string_view path) -> platform::JsonResult<std::map<std::string, platform::JsonReadType<Reader>>> {
    if (!value.is_object()) return std::unexpected(platform::JsonError::typeMismatch(path, "an object"));
    std::map<std::string, platform::JsonReadType<Reader>> out;
    for (const auto& [key, member] : value.items()) {
      auto read_ = read(member, platform::joinJsonPath(path, key));
      if (!read_) return std::unexpected(read_.error());
      out.emplace(key, std::move(*read_));
    }
    return out;
  };
}

platform::JsonResult<std::vector<std::int64_t>> readCounts(const platform::Json& value, std::string_view path) {
  if (!value.is_array()) return std::unexpected(platform::JsonError::typeMismatch(path, "an array"));
  std::vector<std::int64_t> counts;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The index becomes part of the path, so a bad count is reported by its position.
    auto count = platform::readJsonInteger<std::int64_t>(value[i], platform::joinJsonPath(path, std::to_string(i)));
    if (!count) return std::unexpected(count.error());
    counts.push_back(*count);
  }
  return counts;
}

}  // namespace

// The keys must stay the same as in toJson(), or a written report cannot be read back.
platform::JsonResult<DeckLinkOutputSoftwareQualification> DeckLinkOutputSoftwareQualification::fromJson(
    const platform::Json& value, std::string_view path) {
  DeckLinkOutputSoftwareQualification report;
  platform::JsonObjectReader reader(value, path);
  reader.required("checks", jsonDictionary([](const platform::Json& v, std::string_view p) {
                    return platform::readJsonBool(v, p);
                  }),
                  report.checks);
  reader.required("audioCadences", jsonDictionary(readCounts), report.audioCadences);
  reader.required("timecodeCheckpoints", jsonDictionary([](const platform::Json& v, std::string_view p) {
                    return platform::readJsonString(v, p);
                  }),
                  report.timecodeCheckpoints);
  return reader.finish(std::move(report));
}

bool DeckLinkOutputColorTransformProbe::verify() { return verify(QELGpuConverter::sharedConverter()); }

bool DeckLinkOutputColorTransformProbe::verify(QELGpuConverter* converter) {
  if (converter == nullptr) return false;
  constexpr int kRamp = 2;
  constexpr int kWidth = 48;
  constexpr int kHeight = 32;
  auto hdr = converter->generateTestPattern(kRamp, kWidth, kHeight, true, false, true);
  if (!hdr) return false;
  // Tags the ramp as PQ before packing, so both packers see an HDR source for the transform.
  hdr->attachments().set(platform::kCVImageBufferTransferFunctionKey,
                         std::string(platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ));

  // A row of 48 pixels is 8 blocks of 16 bytes, so 128 bytes, and 32 rows make 4096.
  std::vector<std::uint8_t> v210(4096, 0);
  if (!converter->packBiplanarToV210(*hdr, v210, 128, true)) return false;
  std::vector<std::uint32_t> luma;
  // Samples the first row at pixels 0, 4 and so on up to 44, which gives 12 values.
  for (int pixel = 0; pixel < kWidth; pixel += 4) luma.push_back(v210Luma(v210, pixel));
  const bool chromaNeutral = v210ChromaNeutral(v210, kWidth / 6);

  std::vector<std::uint8_t> uyvy(3072, 0);
  bool uyvyHolds = converter->packBiplanarToUYVY(*hdr, uyvy, 96, true);
  // The 24 groups of U, Y, V, Y cover the first row's 96 bytes. Chroma may be 2 codes off the
  // neutral 128, and a failed pack skips the loop.
  for (std::size_t group = 0; uyvyHolds && group < 24; ++group) {
    const auto u = uyvy[4 * group];
    const auto v = uyvy[4 * group + 2];
    uyvyHolds = u >= 126 && u <= 130 && v >= 126 && v <= 130;
  }
  // Byte 1 is the first luma of the row and byte 95 the last, so these are the ramp's black and
  // white ends in 8 bits.
  uyvyHolds = uyvyHolds && uyvy[1] == 16 && (uyvy[95] == 234 || uyvy[95] == 235);

  auto sdr = converter->generateTestPattern(kRamp, kWidth, kHeight, true, false, false);
  std::vector<std::uint8_t> plain(4096, 0);
  std::vector<std::uint8_t> transformed(4096, 0);
  // The same SDR picture is packed with and without the transform. Both buffers start as zeros and
  // would compare equal if nothing were written, so both calls must also succeed.
  const bool sdrPacked = sdr && converter->packBiplanarToV210(*sdr, transformed, 128, true) &&
                         converter->packBiplanarToV210(*sdr, plain, 128, false);

  bool rising = true;
  // A step back of one code is tolerated for rounding: 500 then 499 passes, 500 then 498 fails.
  for (std::size_t i = 1; i < luma.size(); ++i) rising = rising && luma[i] + 1 >= luma[i - 1];
  // The slack above would let a flat line through, so at least 5 different values are required as
  // well.
  const std::set<std::uint32_t> distinct(luma.begin(), luma.end());
  // In 10 bits black is 64 and white 940; the last sample is pixel 44 and not the row's end, and
  // may be up to 2 codes below white.
  return luma.front() == 64 && luma.back() >= 938 && luma.back() <= 940 && rising && distinct.size() >= 5 &&
         chromaNeutral && uyvyHolds && sdrPacked && plain == transformed;
}

}  // namespace qel::capture
