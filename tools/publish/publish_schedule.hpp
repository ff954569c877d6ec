// The publisher's schedule: changes at given programme times, so that a
// test run can switch the picture format, pause or restart the stream
// without a second publisher.
//
//   --at 2:transfer=sdr     colour switch (new colour metadata, a new
//                           description revision, a keyframe)
//   --at 3:size=960x540     resolution switch (a keyframe)
//   --at 4:pause=1.5        no frames and no audio for 1.5 s; on resume the
//                           frame number and timecode follow the clock
//   --at 5:restart          the same stream id with a new start time
//
// Times are programme seconds from the first frame (also with --fast).
//
// Thread note: plain values and functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "programme.hpp"

namespace qel::publish {

struct ScheduledChange {
  enum class Kind : std::uint8_t { transfer, size, pause, restart };
  double atSeconds = 0;
  Kind kind = Kind::restart;
  ProgrammeTransfer transfer = ProgrammeTransfer::sdr;  // transfer
  int width = 0;                                        // size
  int height = 0;
  double pauseSeconds = 0;  // pause

  std::uint64_t atMicroseconds() const { return static_cast<std::uint64_t>(atSeconds * 1e6); }
  friend bool operator==(const ScheduledChange&, const ScheduledChange&) = default;
};

// "SECONDS:CHANGE" as above; the error is one line.
std::expected<ScheduledChange, std::string> parseScheduledChange(std::string_view text);
// A change as the command line spells it ("2:transfer=sdr").
std::string describeScheduledChange(const ScheduledChange& change);

}  // namespace qel::publish
