// The records that travel beside a programme's media: colour metadata,
// timecode and the streamer's control messages (of which only
// "stream-ended" means anything to a viewer). Every receiver that reads them
// decodes and publishes them with this one rule: a record that does not
// decode is dropped, a decoded one goes to its subject, and the stream's end
// is published before the owner's own handler runs.
//
//   ProgrammeSideRecords sideRecords_{{colorMetadataReceived_, timecodeReceived_, streamEnded_}, logger_,
//                                     [this] { if (onStreamEnded) onStreamEnded(); }};
//   sideRecords_.colourMetadata(payload);
//
// Threads: the owner's receiving queue, where its subjects publish. Holds
// its owner's subjects by reference and lives as its member.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <spdlog/logger.h>

#include "color/color_metadata_message.hpp"
#include "color/timecode_message.hpp"
#include "platform/runtime/subject.hpp"

namespace qel::transport {

class ProgrammeSideRecords {
 public:
  struct Subjects {
    platform::Subject<color::ColorMetadataMessage>& colorMetadataReceived;
    platform::Subject<color::TimecodeMessage>& timecodeReceived;
    platform::Subject<void>& streamEnded;
  };

  // `log` receives the decoded and refused colour metadata and the control
  // messages; null: nothing is logged (the relay's sideband never logged its
  // records). `afterStreamEnded`, when given, runs after streamEnded.
  ProgrammeSideRecords(Subjects subjects, std::shared_ptr<spdlog::logger> log,
                       std::function<void()> afterStreamEnded = {});
  ProgrammeSideRecords(const ProgrammeSideRecords&) = delete;
  ProgrammeSideRecords& operator=(const ProgrammeSideRecords&) = delete;

  void colourMetadata(std::span<const std::uint8_t> record);
  void timecode(std::span<const std::uint8_t> record);
  // A JSON object whose "type" names the message; other types are logged
  // and ignored.
  void controlMessage(std::span<const std::uint8_t> record);

 private:
  Subjects subjects_;
  const std::shared_ptr<spdlog::logger> log_;
  const std::function<void()> afterStreamEnded_;
};

}  // namespace qel::transport
