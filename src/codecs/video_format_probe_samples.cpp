// The embedded probe samples, made by tools/probe_sample_generator (libx264
// and libx265 through libavcodec, one 640 x 360 intra frame each, SEI left
// out). Regenerate them with that program rather than editing them.
#include <array>
#include <string_view>

#include "codecs/hardware_video_format.hpp"
#include "platform/data/base64.hpp"

namespace qel::codecs {
namespace {

// One row of the table below, still as base64 text; probeSamples turns it into bytes. The views
// point at string literals, which live as long as the program, so a row never outlives its text.
struct EncodedSample {
  HardwareVideoFormat format;
  // Listed in the order a decoder is to get them: annexB writes them out in this order, ahead of
  // the slices.
  std::vector<std::string_view> parameterSets;
  // Slices, each behind a four-byte big-endian length, the framing annexB takes apart. Splitting
  // the text over several literals changes nothing, since the compiler joins adjacent ones.
  std::string_view avcc;
};

// Turns a base64 constant into bytes. Text that fails to decode gives an empty vector instead of
// an error; with an empty avcc, annexB finds no slice and returns the parameter sets alone.
std::vector<std::uint8_t> decoded(std::string_view text) {
  // The constants always decode; an empty buffer would only fail the probe.
  return platform::base64Decode(text).value_or(std::vector<std::uint8_t>{});
}

// Built on the first call and kept until the program ends. C++ runs the initialisation of a local
// static once even when several threads arrive together. The order of the rows becomes the order
// of probeSamples.
const std::vector<EncodedSample>& encodedSamples() {
  static const std::vector<EncodedSample> samples{
      // h264 4:2:0 8-bit: 947 bytes of slices
      {{"h264", "4:2:0", 8},
       {"Z0LAHtwKAv+WahgCAoAAAAMAgAAAHgeLF8A=", "aM4DnIA="},
       "AAADr2WIhDomKAAIBsmpOTUmpOTUmpOTUmpNScmpNScmpNScmpNScmpNScmpNScmpNSak5NSak5NSak5NSarVdarVdarVdarVarrVarrVarrVar"
       "rVarrVarrVarVdarVdarVdarVddarVdarVdarVarrVarrVarrVarrVarrVarrVarVdarVdarVdarVdarVarrVarrVarVdarVdarVdarVdarVdar"
       "VdarVarrVarrVarrVarrVarVdarVdarVarrVarrVarrVarrVarrVarrVarVdarVdarVdarVdarVddarVdarVarrVarrVarrVarrVarrVarrVarV"
       "darVdarVdarVdarVdarVarrVarVdarVdarVdarVdarVdarVdarVarrVarrVarrVarrVarrVarVdarVarrVarrVarrVarrVarrVarrVarVdarVda"
       "rVdarVdarVdarVddarVarrVarrVarrVarrVarrVarrVarVdarVdarVdarVdarVdarVdarVarVdarVdarVdarVdarVdarVdarVarrVarrVarrVar"
       "rVarrVarrVarVarrVarrVarrVarrVarrVarrVarVdarVdarVdarVdarVdarVdarVdarrVarrVarrVarrVarrVarrVarVdarVdarVdarVdarVdar"
       "VdarVdarrVarrVarrVarrVarrVarrVarVdarVdarVdarVdarVdarVdarVdarVarVdarVdarVdarVdarVdarVarrVarrVarrVarrVarrVarrVarr"
       "VarVarrVarrVarrVarrVarrVarVdarVdarVdarVdarVdarVdarVdarVarrrVarrVarrVarrVarrVarVdarVdarVdarVdarVdarVdarVdarVarrV"
       "arVdarVdarVdarVdarVarrVarrVarrVarrVarrVarrVarrVarVdarVarrVarrVarrVarrVarVdarVdarVdarVdarVdarVdarVdarVarrVarrrVa"
       "rrVarrVarrVarVdarVdarVdarVdarVdarVdarVdarVarrVarrVarVdarVdarVdarVarrVarrVarrVarrVarrVarrVarrVarVdarVdarVarrVarr"
       "VarrVarVdarVdarVdarVdarVdarVdarVdarVarrVarrVarrrVarrVarrVarVdarVdarVdarVdarVdarVdarVdarVarrVarrVarrVarVdarVdarV"
       "ddarrrVarrVarrVarrVarrVarrVarrrVddarVdarWA="},
      // hevc 4:2:0 8-bit: 388 bytes of slices
      {{"hevc", "4:2:0", 8},
       {"QAEMAf//BAgAAAMAn6gAAAMAAD+6AkA=", "QgEBBAgAAAMAn6gAAAMAAD+gBQIBcfLlukpMLmoCAgIIAAADAAgAAAMA8EA=", "RAHAcYMS"},
       "AAABgCgBrcYbqBZhptqBVluA0FXqd5kgl/glgh95yRrl8LSdt5xIqeKgzwIBUE4yv1r/"
       "XoUVaQVgJq0OGJyrkvTxaaF7cqM7ulbCwqCHtJrMImcMads6w1cxCSjU2EAPtM9EjSnTbEaVH7q4yHpWfIqhc4Yae0EP1bDsCS9gf4SVp9HpKE7"
       "xFM9a+5VErMdr/2Nbsvv5z8hPxZ+irNBfpTRO3a51i4ZGnCDNX7TW0yt7OKg1zOKbb9hxwFlRFZ3juOsCDAZjAZwDsYKmO/"
       "GALmPx2rKAdiLj6D2ZaNHXL9iKHn1DtfJHXHgmL96kak6Aa/Lc9XlWLPjocVyzdf6/"
       "7rLJyGT1yxL0M9HfxW0gyW6AcfXgyT4nFrIiLh9ohNSOu8ANvO8GwHdl8viZ8VRom9jLqCR8S7QZboAskjfABjDgeoaRlM5RCgeHCNc4IIR88A6"
       "LaMCUwCqI6q51kM1NH+0v9bluZohevbtu5u2Yyu/TAZGbs0i99y53zOl4HDkgxUKCiA=="},
      // hevc 4:2:0 10-bit: 232 bytes of slices
      {{"hevc", "4:2:0", 10},
       {"QAEMAf//BAgAAAMAnagAAAMAAD+6AkA=", "QgEBBAgAAAMAnagAAAMAAD+gBQIBcfK2W6SkwuagICAggAAAAwCAAAAPBA==", "RAHAcYMS"},
       "AAAA5CgBrcYbNI4004w40wyA0FXqd5kvnoijeW1n+p3QSGM2WOHaHYQvD5CWazSJ3s0g4FbiTwXpuK2ffkgissntnLGHskubXe+"
       "5MdBaAf043OTJAqcJ4V9WeRJZ6Q1z1BAAAGZGIXhIzmWXWfGoPAAACOeC/"
       "FJh4FBIb4AAAJNoCegkWlbF0CAAAAMAd3lqfDDQYcvq8AAAAwAAYBojGFiBuAAAAwAACcFVBDZagF1wsAAAAwACFOz/"
       "+GGgYupwAAADAAwKCg5CIGfpIAAAAwAIduL/c3C9qUAAAAMAAAMAAAMAAMBx/A=="},
      // hevc 4:2:2 10-bit: 231 bytes of slices
      {{"hevc", "4:2:2", 10},
       {"QAEMAf//BAgAAAMAnSgAAAMAAD+6AkA=", "QgEBBAgAAAMAnSgAAAMAAD+wBQIBcfEtlukpMLmoCAgIIAAAAwAgAAADA8E=", "RAHAcYMS"},
       "AAAA4ygBrcYbNI4004w00wyAzqF6neZL44kUbjz92NyQzliEoZ3oknda/RJyzW/"
       "tdjB1IiL6dyuRVgU+rEF8rZlQDU9D2UtlpfTeTJWdijOPpyXO0jCh4V9WYQVlw12UcHgAAyYxC8BI22zQyL4qEAAATHwX4FJ/"
       "mlxGUAAABXpIHCagWodpmAAAAwACBRG58MNAYgMTgAAAAwABHrhGMFjE0AAAAwAAErKpSGy1XZdAAAADAAH02uf4YaBjFxAAAAMAB33xiIxgZ97"
       "AAAADAAkeog0ukL2jmAAAAwAAAwAAAwAATY3T"},
      // h264 4:4:4 8-bit: 1062 bytes of slices
      {{"h264", "4:4:4", 8},
       {"Z/QQHpGXAoC/4mahgCAoAAADAAgAAAMB4CA=", "aM4DkZI="},
       "AAAEImWIhDokUAAQDeSuTyVyVyeSuSuTyVyVyVyeSuSuTyVyVyeSuSuTyVyVyeSuSuTyVyVyVyeSuSuTyVyVyeSuSuq69V1XXquq69V1XVdeq6r"
       "r1XVdeq6rr1XVdeq6rr1XVdV16rquvVdV16rquvXquq69V1XXquq6rr1XVdeq6rr1XVdeq6rr1XVdeq6rquvVdV16rquvVdV16rquq69V1XXquq"
       "6rr1XVdeq6rr1XVdeq6rr1XVdeq6rquvVdV16rquvVdV16rquq69V1XXquq6rr1XVdeq6rr1XVdeq6rr1XVdeq6rquvVdV16rquvVdV16rquvXq"
       "uq69V1XVdeq6rr1XVdeq6rr1XVdeq6rr1XVdV16rquvVdV16rquvVdV16rquq69V1XVdeq6rr1XVdeq6rr1XVdeq6rr1XVdV16rquvVdV16rquv"
       "VdV16rquq69V1XVdeq6rr1XVdeq6rr1XVdeq6rr1XVdV16rquvVdV16rquvVdV16rquvXquq6rr1XVdeq6rr1XVdeq6rr1XVdeq6rquvVdV16rq"
       "uvVdV16rquvVdV16rquq6rr1XVdeq6rr1XVdeq6rr1XVdeq6rquvVdV16rquvVdV16rquvVdV16rquq6rr1XVdeq6rr1XVdeq6rr1XVdeq6rquv"
       "VdV16rquvVdV16rquvVdV16rquvVdeq6rr1XVdeq6rr1XVdeq6rr1XVdV16rquvVdV16rquvVdV16rquvVdV16rr1XVdeq6rr1XVdeq6rr1XVde"
       "q6rquvVdV16rquvVdV16rquvVdV16rquvVdV1XVdeq6rr1XVdeq6rr1XVdeq6rquvVdV16rquvVdV16rquvVdV16rquvVdV1XVdeq6rr1XVdeq6"
       "rr1XVdeq6rquvVdV16rquvVdV16rquvVdV16rquvVdV1XXr1XVdeq6rr1XVdeq6rr1XVdV16rquvVdV16rquvVdV16rquvVdV16rquq69V1XVde"
       "q6rr1XVdeq6rr1XVdV16rquvVdV16rquvVdV16rquvVdV16rquq69V1XVdeq6rr1XVdeq6rr1XVdV16rquvVdV16rquvVdV16rquvVdV16rquq6"
       "9V1XXr1XVdeq6rr1XVdeq6rquvVdV16rquvVdV16rquvVdV16rquvVdV1XXquq69V1XVdeq6rr1XVdeq6rquvVdV16rquvVdV16rquvVdV16rqu"
       "vVdV1XXquq69V1XVdeq6rr1XVdeq6rquvVdV16rquvVdV16rquvVdV16rquvVdV1XXquq69V1XXr1XVdeq6rr1XVdV16rquvVdV16rquvVdV16r"
       "quvVdV16rquq69V1XXquq69V1XVdeq6rr1XVdevVdevVdV16rquvVdV16rquvVdV16rquvXquvXquq69V1Xg"},
      // hevc 4:4:4 10-bit: 232 bytes of slices
      {{"hevc", "4:4:4", 10},
       {"QAEMAf//BAgAAAMAnCgAAAMAAD+6AkA=", "QgEBBAgAAAMAnCgAAAMAAD+QAKBALj4lst0lJhc1AQEBBAAAAwAEAAADAHgg",
        "RAHAcDBgMSA="},
       "AAAA5CgBrcYbNI4004w40wyA0FXqd5kvnoijeW1n+p3QSGM2WOHaHYQvD5CWazSJ3s0g4FbiTwXpuK2ffkgissntnLGHskubXe+"
       "5MdBaAf043OTJAqcJ4V9WeRJZ6Q1z1BAAAGZGIXhIzmWXWfGoPAAACOeC/"
       "FJh4FBIb4AAAJNoCegkWlbF0CAAAAMAd3lqfDDQYcvq8AAAAwAAYBojGFiBuAAAAwAACcFVBDZagF1wsAAAAwACFOz/"
       "+GGgYupwAAADAAwKCg5CIGfpIAAAAwAIduL/c3C9qUAAAAMAAAMAAAMAAMBx/A=="},
      // hevc 4:4:4 8-bit: 388 bytes of slices
      {{"hevc", "4:4:4", 8},
       {"QAEMAf//BAgAAAMAnigAAAMAAD+6AkA=", "QgEBBAgAAAMAnigAAAMAAD+QAKBALj4nLdJSYXNQEBAQQAAAAwBAAAAHgg==",
        "RAHAcDBgMSA="},
       "AAABgCgBrcYbqBZhptqBVluA0FXqd5kgl/glgh95yRrl8LSdt5xIqeKgzwIBUE4yv1r/"
       "XoUVaQVgJq0OGJyrkvTxaaF7cqM7ulbCwqCHtJrMImcMads6w1cxCSjU2EAPtM9EjSnTbEaVH7q4yHpWfIqhc4Yae0EP1bDsCS9gf4SVp9HpKE7"
       "xFM9a+5VErMdr/2Nbsvv5z8hPxZ+irNBfpTRO3a51i4ZGnCDNX7TW0yt7OKg1zOKbb9hxwFlRFZ3juOsCDAZjAZwDsYKmO/"
       "GALmPx2rKAdiLj6D2ZaNHXL9iKHn1DtfJHXHgmL96kak6Aa/Lc9XlWLPjocVyzdf6/"
       "7rLJyGT1yxL0M9HfxW0gyW6AcfXgyT4nFrIiLh9ohNSOu8ANvO8GwHdl8viZ8VRom9jLqCR8S7QZboAskjfABjDgeoaRlM5RCgeHCNc4IIR88A6"
       "LaMCUwCqI6q51kM1NH+0v9bluZohevbtu5u2Yyu/TAZGbs0i99y53zOl4HDkgxUKCiA=="},
  };
  return samples;
}

}  // namespace

// Rewrites the sample from length-prefixed units to an Annex B stream: parameter sets first, then
// the slices, each behind the start code 0 0 0 1. Only the framing changes; the units' bytes are
// copied as they are. Start code and length prefix are both four bytes, so the slices keep their
// total size: sets of 10 and 4 bytes and an avcc of 104 bytes holding one 100-byte unit give 14 +
// 8 + 104 = 126 bytes.
std::vector<std::uint8_t> VideoFormatProbeSample::annexB() const {
  std::vector<std::uint8_t> out;
  for (const auto& set : parameterSets) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), set.begin(), set.end());
  }
  std::size_t p = 0;
  // p never passes the end, since it moves by four only when four bytes remain and by length only
  // after the check below; the subtraction therefore cannot wrap around. One to three bytes left
  // at the end are too few for a length and are ignored.
  while (avcc.size() - p >= 4) {
    // Big-endian: the bytes 0 0 1 2 give 1 * 256 + 2 = 258. Each byte is widened before the shift,
    // because a byte promoted to int would overflow at << 24 from 128 up.
    const std::size_t length = (std::size_t{avcc[p]} << 24) | (std::size_t{avcc[p + 1]} << 16) |
                               (std::size_t{avcc[p + 2]} << 8) | std::size_t{avcc[p + 3]};
    p += 4;
    // A zero length, or one beyond the bytes that remain, means the framing is broken. The result
    // is then empty, without the parameter sets already written, so a caller never gets half a
    // stream. With 100 bytes left, a length of 100 passes and 101 does not.
    if (length == 0 || length > avcc.size() - p) return {};
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), avcc.begin() + static_cast<std::ptrdiff_t>(p),
               avcc.begin() + static_cast<std::ptrdiff_t>(p + length));
    p += length;
  }
  return out;
}

// Decodes the whole table on the first call and hands out the same vector from then on, so
// references to its elements stay valid until the program ends. The lambda lets the vector be
// filled in steps while the static itself stays const.
const std::vector<VideoFormatProbeSample>& HardwareVideoFormats::probeSamples() {
  static const std::vector<VideoFormatProbeSample> samples = [] {
    std::vector<VideoFormatProbeSample> built;
    for (const auto& encoded : encodedSamples()) {
      // The parameter sets start empty and are filled by the loop below, one decoded vector for
      // each text, in table order.
      VideoFormatProbeSample sample{encoded.format, {}, decoded(encoded.avcc)};
      for (const auto set : encoded.parameterSets) sample.parameterSets.push_back(decoded(set));
      built.push_back(std::move(sample));
    }
    return built;
  }();
  return samples;
}

}  // namespace qel::codecs
