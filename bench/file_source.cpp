// The file playback source against the ffmpeg program on the same files:
// pictures pulled through captureFrame() in streaming mode (the caller's
// pace, so as fast as the reader gives them: demuxing, decoding and the
// one copy into bi-planar buffers), and the ffmpeg program decoding the same
// file to null output with its default threads, as the source's decoder
// has. Both sides count the pictures after the first: ffmpeg's time less
// that of a one-frame run (the process's start and end, and the decoder's
// threads filling up before the first picture), ours from the first picture
// delivered to the last (the reader's opening, the same filling, and the
// reader's release at the end of the file left out alike). Best of three
// each, taken in turn so both meet the same machine load.
//
// Prints:
//   ratio file-read-1080p-h264: <our frames/s ÷ ffmpeg's> (goal >= 0.9)
//   ratio file-read-2160p-hevc10: <our frames/s ÷ ffmpeg's> (goal >= 0.9)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/file/file_playback_source.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 3;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::optional<double> timeCommand(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return secondsSince(start);
}

struct OurRun {
  double seconds = 0;  // from the first picture to the last
  double whole = 0;    // from the start of the run to the end of the file
  double opening = 0;
  int pictures = 0;
  std::string format;
};

std::optional<OurRun> readWithOurs(const std::filesystem::path& file) {
  capture::FilePlaybackSource source("Bench");
  source.setStreamingMode(true);
  {
    platform::SerialQueue queue("qel.bench.file-load");
    auto loading = source.loadFile(file);
    auto task = platform::spawn(queue, std::move(loading));
    task.join();
    if (!task.result() || !*task.result()) return std::nullopt;
  }
  OurRun run;
  run.format = platform::fourCCText(source.fileInfo()->decodedPixelFormat);
  // Opening the run's reader is the source's start, as the one-frame run is
  // the ffmpeg program's: neither is counted.
  const auto opening = Clock::now();
  if (!source.start()) return std::nullopt;
  run.opening = secondsSince(opening);
  const auto start = Clock::now();
  Clock::time_point first;
  Clock::time_point last;
  while (source.captureFrame()) {
    last = Clock::now();
    if (run.pictures++ == 0) first = last;
  }
  run.whole = secondsSince(start);
  run.seconds = std::chrono::duration<double>(last - first).count();
  return run;
}

void compare(const char* name, const std::filesystem::path& file, int pictures, std::vector<std::string>& ratios) {
  std::optional<OurRun> best;
  std::optional<double> reference;
  const auto base = fmt::format("ffmpeg -nostdin -hide_banner -loglevel error -i '{}'", file.string());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (const auto ours = readWithOurs(file); ours && (!best || ours->seconds < best->seconds)) best = ours;
    const auto whole = timeCommand(base + " -f null -");
    const auto one = timeCommand(base + " -frames:v 1 -f null -");
    if (whole && one && (!reference || *whole - *one < *reference)) reference = *whole - *one;
  }
  if (!best || best->pictures != pictures) {
    ratios.push_back(fmt::format("ratio {}: not measured (the source read {} of {} pictures) (goal >= 0.9)", name,
                                 best ? best->pictures : 0, pictures));
    return;
  }
  const int after = pictures - 1;
  std::printf(
      "%s: ours %.3f s for the %d pictures after the first as '%s' (%.1f/s; whole run %.3f s, opening %.3f s); "
      "ffmpeg %s\n",
      name, best->seconds, after, best->format.c_str(), after / best->seconds, best->whole, best->opening,
      reference ? fmt::format("{:.3f} s ({:.1f}/s)", *reference, after / *reference).c_str() : "missing");
  if (!reference) {
    ratios.push_back(fmt::format("ratio {}: reference missing (the ffmpeg program did not run) (goal >= 0.9)", name));
    return;
  }
  if (*reference <= 0) {
    ratios.push_back(fmt::format(
        "ratio {}: reference not measured (ffmpeg's whole run took no longer than its one-frame run) (goal >= 0.9)",
        name));
    return;
  }
  ratios.push_back(fmt::format("ratio {}: {:.3f} (goal >= 0.9)", name, *reference / best->seconds));
}

}  // namespace

int main() {
  char pattern[] = "/tmp/qel-bench-file-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  const auto make = [&](const std::string& name, const std::string& arguments) {
    const auto path = folder / name;
    std::fprintf(stderr, "coding %s ...\n", name.c_str());
    const auto command = fmt::format("ffmpeg -nostdin -loglevel error -y {} '{}'", arguments, path.string());
    return std::system(command.c_str()) == 0 ? std::optional(path) : std::nullopt;
  };
  constexpr const char* kBT709 = "-color_primaries bt709 -color_trc bt709 -colorspace bt709";
  std::vector<std::string> ratios;
  // 250 pictures of 1080p25 and 16 of 2160p25: each decodes in about a
  // second, and coding them, three reads by each side and the ffmpeg runs
  // stay within a minute on two cores (coding the 2160p file takes a third
  // of it). Fewer 1080p pictures decode within the noise of the ffmpeg
  // program's start, which its reference subtracts.
  if (const auto h264 = make("h264-1080p.mp4", fmt::format("-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 "
                                                           "-c:v libx264 -preset veryfast -pix_fmt yuv420p {}",
                                                           kBT709))) {
    compare("file-read-1080p-h264", *h264, 250, ratios);
  }
  if (const auto hevc = make("hevc10-2160p.mp4",
                             "-f lavfi -i testsrc2=size=3840x2160:rate=25 -frames:v 16 -c:v libx265 -preset ultrafast "
                             "-x265-params log-level=error -pix_fmt yuv420p10le -tag:v hvc1 -color_primaries bt2020 "
                             "-color_trc smpte2084 -colorspace bt2020nc")) {
    compare("file-read-2160p-hevc10", *hevc, 16, ratios);
  }
  std::filesystem::remove_all(folder);
  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  return 0;
}
