// Relay record bodies as the transport core and the relay queue meet them: the whole input
// parsed as a video chunk, an audio record and a sideband record, typed and
// untyped and auto-detected.
//
// Promises checked: no parser reads outside the input; every view it hands
// out lies inside the input; a parsed record built again gives back the bytes
// it was parsed from (up to what readers ignore: flag bits 1-7, the reserved
// bytes, bytes after the declared audio payloads); error texts are never
// empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_target.hpp"
#include "framing/audio_packet.hpp"
#include "framing/sideband_frame.hpp"
#include "framing/video_packet.hpp"
#include "fuzz_support.hpp"

using namespace qel;
using namespace qel::native::framing;

namespace {

using Bytes = std::vector<std::uint8_t>;

bool inside(std::span<const std::uint8_t> view, std::span<const std::uint8_t> input) {
  if (view.empty()) return true;
  return view.data() >= input.data() && view.data() + view.size() <= input.data() + input.size();
}

template <class Result>
void checkError(const Result& result) {
  if (!result) fuzz::require(!result.error().description().empty());
}

void checkVideo(std::span<const std::uint8_t> input, const std::expected<ParsedVideoPacket, FramingError>& parsed) {
  checkError(parsed);
  if (!parsed) return;
  fuzz::require(inside(parsed->payload, input));
  fuzz::require(parsed->header.total_chunks > 0 && parsed->header.chunk_index < parsed->header.total_chunks);
  const Bytes built = build_video_packet(parsed->header, parsed->payload);
  Bytes expected(input.begin(), input.end());
  if (!parsed->typed) expected.insert(expected.begin(), videoRecordType);
  expected[9] &= 0x01;
  expected[11] = 0;
  expected[12] = 0;
  fuzz::require(built == expected);
}

void checkAudio(std::span<const std::uint8_t> input, const std::expected<ParsedAudioPacket, FramingError>& parsed) {
  checkError(parsed);
  if (!parsed) return;
  fuzz::require(inside(parsed->payload, input));
  if (parsed->redundant) {
    fuzz::require(inside(parsed->redundant->payload, input));
    // An empty redundant payload is written as none, so it cannot round-trip.
    if (parsed->redundant->payload.empty()) return;
  }
  Bytes built = build_audio_packet(parsed->sequence, parsed->timestamp_us, parsed->payload, parsed->redundant);
  if (!parsed->typed) built.erase(built.begin());
  fuzz::require(built.size() <= input.size());
  fuzz::require(std::equal(built.begin(), built.end(), input.begin()));
}

void checkSideband(std::span<const std::uint8_t> input, bool typed) {
  const auto parsed = parse_sideband_frame(input, typed);
  checkError(parsed);
  if (!parsed) return;
  fuzz::require(inside(parsed->payload, input));
  const auto subtype = static_cast<std::uint8_t>(parsed->subtype);
  fuzz::require(subtype >= 1 && subtype <= 3);
  const Bytes built =
      typed ? build_sideband_frame(subtype, parsed->payload) : build_sideband_payload(subtype, parsed->payload);
  fuzz::require(built == Bytes(input.begin(), input.end()));
}

}  // namespace

QEL_FUZZ_TARGET(relay_framing, data, size) {
  // A copy of exactly `size` bytes, so a read past the end is caught even
  // when libFuzzer's buffer is larger.
  const Bytes owned(data, data + size);
  const std::span<const std::uint8_t> input(owned);

  checkVideo(input, parse_video_packet_auto(input));
  checkVideo(input, parse_video_packet(input, true));
  checkVideo(input, parse_video_packet(input, false));
  checkAudio(input, parse_audio_packet_auto(input));
  checkAudio(input, parse_audio_packet(input, true));
  checkAudio(input, parse_audio_packet(input, false));
  checkSideband(input, true);
  checkSideband(input, false);
  return 0;
}
