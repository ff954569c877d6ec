// The small records exchanged or stored as JSON. The first byte picks the
// record, the rest is its JSON text; ASCII '0' to '5' name them in order, so
// seeds stay readable:
//   0 StreamMetadata          3 CapturedSessionReviewFrame
//   1 ColorProfile            4 codecs::HardwareVideoFormat
//   2 ReviewFrameReference    5 AudioEncodingSettings
// Every record either fails to read or writes and reads back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_target.hpp"
#include "codecs/hardware_video_format.hpp"
#include "core/audio_encoding_settings.hpp"
#include "core/captured_session_review_frame.hpp"
#include "core/color_profile.hpp"
#include "core/review_frame_reference.hpp"
#include "core/stream_metadata.hpp"
#include "fuzz_support.hpp"
#include "platform/data/base64.hpp"
#include "platform/data/json_object_reader.hpp"

using namespace qel;

namespace {

template <class Record>
void readBack(const platform::Json& json) {
  if (auto record = Record::fromJson(json)) fuzz::requireJsonRoundTrip(*record);
}

// Its writer refuses a non-finite quality; anything read from text is finite.
void readAudioEncodingSettings(const platform::Json& json) {
  auto settings = core::AudioEncodingSettings::fromJson(json);
  if (!settings) return;
  auto written = settings->toJson();
  fuzz::require(written.has_value());
  auto again = core::AudioEncodingSettings::fromJson(fuzz::throughText(*written));
  fuzz::require(again.has_value() && *again == *settings);
}

// A review frame carries its picture as Base64 of the bytes it was made from.
void readReviewFrame(const platform::Json& json, std::span<const std::uint8_t> image) {
  auto frame = core::CapturedSessionReviewFrame::fromJson(json);
  if (!frame) return;
  fuzz::requireJsonRoundTrip(*frame);
  const auto made = core::CapturedSessionReviewFrame::make(frame->reference, image);
  auto decoded = platform::base64Decode(made.imageBase64);
  fuzz::require(decoded && std::ranges::equal(*decoded, image));
}

}  // namespace

QEL_FUZZ_TARGET(core_records, data, size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> text(data + 1, size - 1);
  auto json = platform::parseJson(text);
  if (!json) return 0;
  switch (data[0] % 6) {
    case 0: readBack<core::StreamMetadata>(*json); break;
    case 1: readBack<core::ColorProfile>(*json); break;
    case 2: readBack<core::ReviewFrameReference>(*json); break;
    case 3: readReviewFrame(*json, text); break;
    case 4: readBack<codecs::HardwareVideoFormat>(*json); break;
    case 5: readAudioEncodingSettings(*json); break;
  }
  return 0;
}
