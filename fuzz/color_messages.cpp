// The colour and timecode side-channel messages, as a receiver gets them:
// the same bytes go to both decoders (their keys tell them apart), and the
// input as text to the timecode label reader at the usual measured rates.
// A message that decodes encodes and decodes to itself; a timecode message
// converts to a timecode whose arithmetic is safe; a label that reads writes
// back as a label that reads the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include <spdlog/spdlog.h>

#include "fuzz_target.hpp"
#include "color/color_metadata_message.hpp"
#include "color/timecode_message.hpp"
#include "fuzz_support.hpp"

using namespace qel;

namespace {

void checkColorMessage(std::span<const std::uint8_t> bytes) {
  auto message = color::ColorMetadataMessage::decode(bytes);
  auto received = color::decodeReceivedColorMetadata(bytes);
  fuzz::require(received.has_value() == message.has_value());
  if (!message) return;
  fuzz::require(*received == *message);
  auto encoded = message->encoded();
  fuzz::require(encoded.has_value());
  auto again = color::ColorMetadataMessage::decode(*encoded);
  fuzz::require(again.has_value() && *again == *message);
}

void checkTimecode(const core::SMPTETimecode& timecode) {
  fuzz::require(timecode.isValid());
  (void)timecode.description();
  const std::uint64_t frames = timecode.totalFrames();
  for (std::uint64_t count : {std::uint64_t{1}, frames, std::numeric_limits<std::uint64_t>::max()}) {
    fuzz::require(timecode.adding(count).isValid());
  }
}

void checkTimecodeMessage(std::span<const std::uint8_t> bytes) {
  auto message = color::TimecodeMessage::decode(bytes);
  if (!message) return;
  auto encoded = message->encoded();
  fuzz::require(encoded.has_value());
  auto again = color::TimecodeMessage::decode(*encoded);
  fuzz::require(again.has_value() && *again == *message);
  (void)message->displayText();
  if (auto timecode = message->smpteTimecode()) checkTimecode(*timecode);
}

void checkLabel(std::string_view text, double frameRate) {
  auto message = color::TimecodeMessage::fromText(text, frameRate, color::TimecodeSource::ltc);
  if (!message) return;
  auto again = color::TimecodeMessage::fromText(message->displayText(), frameRate, color::TimecodeSource::ltc);
  fuzz::require(again.has_value() && *again == *message);
  auto timecode = message->smpteTimecode();
  fuzz::require(timecode.has_value());
  checkTimecode(*timecode);
}

}  // namespace

QEL_FUZZ_TARGET(color_messages, data, size) {
  const std::span<const std::uint8_t> bytes(data, size);
  checkColorMessage(bytes);
  checkTimecodeMessage(bytes);
  const auto text = fuzz::asText(data, size);
  for (double rate : {23.976, 24.0, 25.0, 29.97, 30.0, 50.0, 59.94, 60.0, -0.4, 1e300,
                      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    checkLabel(text, rate);
  }
  return 0;
}
