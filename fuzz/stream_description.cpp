// Stream descriptions as receivers meet them: any text either decodes into
// a complete description or fails cleanly. A description that decodes
//   - writes (its numbers are finite and its texts UTF-8),
//   - reads back as the same description, its start time cut to whole
//     seconds (the form dates are written in), and
//   - writes the very same bytes again;
// and everything receivers then do with it (ordering, the contract check,
// the scope mode, the sender's stamping, the bitrate-neutral form) is safe
// on whatever numbers the peer sent. The colour block and the mastering
// primaries are also fuzzed on their own, and the text is classified as a
// peer's close reason.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/json_object_reader.hpp"
#include "transport/qel_transport_failure.hpp"
#include "transport/transport_error.hpp"
#include "transport/description/color_config.hpp"
#include "transport/description/stream_contract.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/description/stream_metadata_ordering.hpp"
#include "transport/description/stream_metadata_stamper.hpp"
#include "transport/description/stream_scope_signal_mode.hpp"

using namespace qel;
using transport::StreamMetadata;

namespace {

platform::SystemTime wholeSeconds(platform::SystemTime time) { return std::chrono::floor<std::chrono::seconds>(time); }

void checkDescription(const StreamMetadata& metadata) {
  auto text = metadata.encodedText();
  fuzz::require(text.has_value());
  auto again = StreamMetadata::decode(*text);
  fuzz::require(again.has_value());
  StreamMetadata expected = metadata;
  expected.startTime = wholeSeconds(metadata.startTime);
  fuzz::require(*again == expected);
  auto textAgain = again->encodedText();
  fuzz::require(textAgain.has_value() && *textAgain == *text);
  fuzz::require(metadata.bitrateNeutralPayload().has_value());

  transport::StreamMetadataOrdering ordering;
  fuzz::require(ordering.admit(metadata) == transport::StreamMetadataOrdering::Admission::accepted);
  (void)ordering.admit(metadata);

  for (auto roomType : {std::optional<core::SessionType>(), std::optional(core::SessionType::editorial)}) {
    (void)transport::StreamContract::violations(metadata, roomType);
  }
  (void)transport::StreamContract::validationIssues(metadata, core::VideoCodec::hevc, 10, "4:2:2", 1920, 1080);
  (void)transport::StreamContract::profileLabel(core::VideoCodec::hevc, metadata.video.bitDepth,
                                                core::ChromaSubsampling::yuv422);
  (void)transport::scopeSignalMode(metadata.video.color, 10, color::ScopeSample::codedLuma(10),
                                   core::SignalRange::video);

  transport::StreamMetadataStamper stamper;
  const auto first = stamper.stamped(metadata, metadata.startTime);
  const auto second = stamper.stamped(metadata, metadata.startTime);
  fuzz::require(first.revision == second.revision);
}

}  // namespace

QEL_FUZZ_TARGET(stream_description, data, size) {
  const std::string_view text = fuzz::asText(data, size);
  const auto failure = transport::QELTransportFailure::classify(
      transport::TransportError::quic({transport::QuicErrorCode::Space::application, size}, text),
      transport::QELTransportPath::relay);
  fuzz::require(!failure.message.empty() && failure.technicalDetail.has_value());

  auto json = platform::parseJson(text);
  if (!json) return 0;
  if (auto metadata = StreamMetadata::fromJson(*json)) checkDescription(*metadata);
  if (auto color = transport::ColorConfig::fromJson(*json)) {
    auto again = transport::ColorConfig::fromJson(fuzz::throughText(color->toJson()));
    fuzz::require(again.has_value() && *again == *color);
  }
  if (auto primaries = transport::MasteringDisplayPrimaries::fromJson(*json)) {
    fuzz::requireJsonRoundTrip(*primaries);
  }
  return 0;
}
