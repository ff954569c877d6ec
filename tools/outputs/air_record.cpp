#include "outputs/air_record.hpp"

#include <fmt/format.h>

#include <fstream>

#include "capture/decklink/decklink_bridge_values.hpp"
#include "capture/decklink/decklink_timecode_components.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::tools::outputs {

namespace {

std::expected<void, std::string> writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace

std::expected<void, std::string> writeAirRecord(const std::filesystem::path& folder,
                                                const platform::decklink::SimulatedDeckLink& card,
                                                const AirRecordLayout& layout,
                                                const capture::DeckLinkOutputStatistics& statistics) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("cannot make " + folder.string() + ": " + error.message());

  std::ofstream frames(folder / "frames.bin", std::ios::binary | std::ios::trunc);
  std::string frameLines;
  std::int64_t offset = 0;
  std::int64_t count = 0;
  for (const auto& frame : card.airedFrames(0)) {
    platform::Json line{{"displayTime", frame.displayTime}, {"duration", frame.duration},
                        {"timeScale", frame.timeScale},     {"result", frame.result},
                        {"offset", offset},                 {"bytes", frame.bytes.size()}};
    if (auto rp188 = frame.timecodes.find(capture::bridge_values::kTimecodeRP188VITC1);
        rp188 != frame.timecodes.end()) {
      const auto& t = rp188->second;
      const bool dropFrame = (t.flags & capture::bridge_values::kTimecodeFlagDropFrame) != 0;
      line["timecode"] = capture::DeckLinkTimecodeComponents{t.hours, t.minutes, t.seconds, t.frames, dropFrame}.text();
      line["dropFrame"] = dropFrame;
    }
    frames.write(reinterpret_cast<const char*>(frame.bytes.data()), static_cast<std::streamsize>(frame.bytes.size()));
    offset += static_cast<std::int64_t>(frame.bytes.size());
    frameLines += line.dump() + "\n";
    ++count;
  }
  if (!frames) return std::unexpected("cannot write " + (folder / "frames.bin").string());
  if (auto written = writeText(folder / "frames.jsonl", frameLines); !written) return written;

  std::ofstream audio(folder / "audio.s32", std::ios::binary | std::ios::trunc);
  std::string audioLines;
  for (const auto& [streamTime, samples] : card.airedAudio(0)) {
    audio.write(reinterpret_cast<const char*>(samples.data()),
                static_cast<std::streamsize>(samples.size() * sizeof(std::int32_t)));
    const auto sampleFrames = layout.channels > 0 ? static_cast<std::int64_t>(samples.size()) / layout.channels : 0;
    audioLines += platform::Json{{"streamTime", streamTime}, {"frames", sampleFrames}}.dump() + "\n";
  }
  if (!audio) return std::unexpected("cannot write " + (folder / "audio.s32").string());
  if (auto written = writeText(folder / "audio.jsonl", audioLines); !written) return written;

  const platform::Json summary{
      {"scheduled", statistics.scheduled},
      {"dropped", statistics.dropped},
      {"late", statistics.late},
      {"buffered", statistics.buffered},
      {"framesOnAir", count},
      {"width", layout.width},
      {"height", layout.height},
      {"rowBytes", layout.rowBytes},
      {"pixelFormat", fmt::format("{:08x}", layout.pixelFormat)},
      {"audioChannels", layout.channels},
      {"frameRateNumerator", layout.frameRateNumerator},
      {"frameRateDenominator", layout.frameRateDenominator},
  };
  return writeText(folder / "statistics.json", summary.dump(2) + "\n");
}

}  // namespace qel::tools::outputs
