/*
 * Counts what happens to a session's frames in relaxed atomics, most of them kept twice: as a
 * session total and as an interval accumulator. The record methods add to both,
 * takeIntervalSnapshot drains the accumulators into averages and rates, and makeSessionReport
 * reads the totals without clearing them. peakEncodeUs is shared by the two readers, so a snapshot
 * also restarts the peak that the report shows. writeSessionReport turns the report into JSON,
 * fills a temporary file, moves it to the first free report name and then prunes old reports.
 */
#include "core/session_diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/session_report_files.hpp"
#include "platform/data/random.hpp"

namespace qel::core {

namespace {

// Relaxed is enough because no counter announces that other data is ready; a reader uses each
// value only as a number.
constexpr auto kRelaxed = std::memory_order_relaxed;
// Reports of one second beyond this many are not worth a name.
constexpr int kMaxReportNamesPerSecond = 1000;

// Raises `peak` to `value` unless another thread got there with a larger one.
void raisePeak(SessionDiagnostics::Counter& peak, std::uint64_t value) {
  // A failed exchange reloads `stored`, so the loop compares again with what the other thread
  // left. With 40 stored and 70 to record, a thread that slips in 90 makes the next test 90 < 70,
  // which ends the loop.
  auto stored = peak.load(kRelaxed);
  while (stored < value && !peak.compare_exchange_weak(stored, value, kRelaxed, kRelaxed)) {}
}

// Keeps the divisor positive when two readings coincide or the wall clock was set back: 3 frames
// in 0 s count as 3000 fps rather than infinity.
double secondsAtLeastOneMillisecond(double seconds) { return seconds <= 0.001 ? 0.001 : seconds; }

// Microseconds per frame as milliseconds with two decimals.
double roundedPerFrameMs(std::uint64_t totalUs, std::uint64_t frames) {
  if (frames == 0) return 0;
  // Dividing by 10 gives hundredths of a millisecond, which are rounded and scaled back: 50000 us
  // over 3 frames is 16666.67 us, then 1667 hundredths, then 16.67 ms.
  return std::round(static_cast<double>(totalUs) / static_cast<double>(frames) / 10.0) / 100.0;
}

// Call it straight after the failing system call, since a later call may overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

bool writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take only part of the bytes, so each round continues at the offset reached so far.
    // An interruption by a signal repeats the same offset.
    const auto result = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return false;
    written += static_cast<std::size_t>(result);
  }
  return true;
}

// Moves `from` to `to` unless something (a file, a link) is already there.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two codes mean that the flag or the call itself is unsupported. Others, EEXIST
  // above all, go back in errno, which writeSessionReport reads to decide whether another name is
  // worth trying.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link refuses a taken name too.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

// sessionStartTime_ copies intervalStart_, which works because intervalStart_ is declared first in
// the class; members are initialised in declaration order.
SessionDiagnostics::SessionDiagnostics(const platform::Clocks& clocks)
    : clocks_(clocks), intervalStart_(clocks.wallNow()), sessionStartTime_(intervalStart_) {}

void SessionDiagnostics::recordCapture(std::uint64_t durationUs) {
  framesCaptured.fetch_add(1, kRelaxed);
  captureUsTotal.fetch_add(durationUs, kRelaxed);
  intervalCaptureUs.fetch_add(durationUs, kRelaxed);
}

void SessionDiagnostics::recordCaptureError() { captureErrors.fetch_add(1, kRelaxed); }

// Both encode peaks get the same duration but live for different spans: takeIntervalSnapshot
// clears peakEncodeUs and leaves qualityPeakEncodeUs alone.
void SessionDiagnostics::recordEncode(std::uint64_t durationUs, std::uint64_t bytes, bool isKeyframe) {
  encodeUsTotal.fetch_add(durationUs, kRelaxed);
  intervalEncodeUs.fetch_add(durationUs, kRelaxed);
  encodeBytesTotal.fetch_add(bytes, kRelaxed);
  framesEncoded.fetch_add(1, kRelaxed);
  if (isKeyframe) {
    keyframesSent.fetch_add(1, kRelaxed);
    intervalKeyframes.fetch_add(1, kRelaxed);
  }
  raisePeak(peakEncodeUs, durationUs);
  raisePeak(qualityPeakEncodeUs, durationUs);
  raisePeak(peakFrameBytes, bytes);
}

// These drops stay out of intervalDrops and of the report's totalFramesDropped; the report shows
// them as totalEncodeErrors.
void SessionDiagnostics::recordEncodeDrop() {
  encodeDrops.fetch_add(1, kRelaxed);
  intervalEncodeDrops.fetch_add(1, kRelaxed);
}

void SessionDiagnostics::recordSend(std::uint64_t durationUs, std::uint64_t bytes) {
  sendUsTotal.fetch_add(durationUs, kRelaxed);
  intervalSendUs.fetch_add(durationUs, kRelaxed);
  videoBytesSent.fetch_add(bytes, kRelaxed);
  intervalSentBytes.fetch_add(bytes, kRelaxed);
  videoFramesSent.fetch_add(1, kRelaxed);
  intervalFramesSent.fetch_add(1, kRelaxed);
}

// A frame counts once in the total and in intervalDrops however many flags are set, so the stage
// counters need not add up to the total. With frameSlot and sender both true, the total rises by 1
// and two stage counters by 1 each.
void SessionDiagnostics::recordPreEncodeDrop(bool frameSlot, bool sendLoop, bool sender) {
  preEncodeBackpressureDrops.fetch_add(1, kRelaxed);
  if (frameSlot) preEncodeFrameSlotDrops.fetch_add(1, kRelaxed);
  if (sendLoop) preEncodeSendLoopDrops.fetch_add(1, kRelaxed);
  if (sender) preEncodeSenderDrops.fetch_add(1, kRelaxed);
  intervalDrops.fetch_add(1, kRelaxed);
}

void SessionDiagnostics::recordSlotDrop() {
  slotDrops.fetch_add(1, kRelaxed);
  intervalDrops.fetch_add(1, kRelaxed);
}

IntervalSnapshot SessionDiagnostics::takeIntervalSnapshot() {
  double elapsed = 0;
  {
    // The clock is read under the lock so that concurrent snapshots take their turns whole, each
    // interval starting exactly where the previous one ended.
    const std::lock_guard lock(intervalLock_);
    const auto now = clocks_.wallNow();
    elapsed = std::chrono::duration<double>(now - intervalStart_).count();
    intervalStart_ = now;
  }
  // Increments racing with these exchanges land in the closing interval or
  // the next; none is lost.
  const auto frames = intervalFramesSent.exchange(0, kRelaxed);
  // exchange reads and zeroes in one step; a load followed by a store of 0 would wipe out an
  // increment made between them.
  const auto bytes = intervalSentBytes.exchange(0, kRelaxed);
  const auto captureUs = intervalCaptureUs.exchange(0, kRelaxed);
  const auto encodeUs = intervalEncodeUs.exchange(0, kRelaxed);
  const auto sendUs = intervalSendUs.exchange(0, kRelaxed);
  const auto keyframes = intervalKeyframes.exchange(0, kRelaxed);
  const auto drops = intervalDrops.exchange(0, kRelaxed);
  const auto encoderDrops = intervalEncodeDrops.exchange(0, kRelaxed);
  const auto peakUs = peakEncodeUs.exchange(0, kRelaxed);

  IntervalSnapshot snapshot;
  // All three averages divide by the frames sent, so time spent on frames that were never sent
  // raises them: 60 captures of 2000 us with 50 frames sent give 2.4 ms. With nothing sent they
  // keep the snapshot's defaults.
  if (frames > 0) {
    const auto perFrame = [&](std::uint64_t us) {
      return static_cast<double>(us) / static_cast<double>(frames) / 1000.0;
    };
    snapshot.avgCaptureMs = perFrame(captureUs);
    snapshot.avgEncodeMs = perFrame(encodeUs);
    snapshot.avgSendMs = perFrame(sendUs);
  }
  const double seconds = secondsAtLeastOneMillisecond(elapsed);
  // For example, 300 frames and 2500000 bytes in 5 s give 60 fps and 20000000 bits / 5000000 = 4
  // Mbps.
  snapshot.fps = static_cast<double>(frames) / seconds;
  snapshot.bitrateMbps = static_cast<double>(bytes) * 8.0 / (seconds * 1'000'000.0);
  snapshot.peakEncodeMs = static_cast<double>(peakUs) / 1000.0;
  snapshot.keyframes = keyframes;
  snapshot.drops = drops;
  snapshot.encodeDrops = encoderDrops;
  snapshot.intervalSeconds = seconds;
  return snapshot;
}

SessionReport SessionDiagnostics::makeSessionReport() const {
  const double duration = std::chrono::duration<double>(clocks_.wallNow() - sessionStartTime_).count();
  // Only the divisor is clamped; sessionDurationS reports the measured duration.
  const double clamped = std::max(duration, 0.001);
  const auto framesSent = videoFramesSent.load(kRelaxed);
  const auto encoded = framesEncoded.load(kRelaxed);
  SessionReport report;
  report.sessionDurationS = roundedToDecimals(duration, 2);
  report.totalFramesSent = framesSent;
  report.totalFramesDropped = slotDrops.load(kRelaxed) + preEncodeBackpressureDrops.load(kRelaxed);
  report.avgFps = roundedToDecimals(static_cast<double>(framesSent) / clamped, 1);
  report.avgEncodeMs = roundedPerFrameMs(encodeUsTotal.load(kRelaxed), encoded);
  // Capture time is spread over encoded frames, so captures dropped before encoding count in the
  // time but not in the divisor.
  report.avgCaptureMs = roundedPerFrameMs(captureUsTotal.load(kRelaxed), encoded);
  report.peakEncodeMs = std::round(static_cast<double>(peakEncodeUs.load(kRelaxed)) / 10.0) / 100.0;
  // Sizes use binary megabytes while the bitrate below uses decimal millions: 10000000 bytes show
  // as 9.5.
  report.totalEncodedMb = roundedToDecimals(static_cast<double>(encodeBytesTotal.load(kRelaxed)) / 1'048'576.0, 1);
  report.avgBitrateMbps =
      roundedToDecimals(static_cast<double>(videoBytesSent.load(kRelaxed)) * 8.0 / (clamped * 1'000'000.0), 1);
  report.totalCaptureErrors = captureErrors.load(kRelaxed);
  report.totalEncodeErrors = encodeDrops.load(kRelaxed);
  report.reconnectAttempts = reconnectAttempts.load(kRelaxed);
  return report;
}

std::expected<std::filesystem::path, std::error_code> SessionDiagnostics::writeSessionReport() const {
  std::error_code error;
  auto directory = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(error);
  return writeSessionReport(directory);
}

std::expected<std::filesystem::path, std::error_code> SessionDiagnostics::writeSessionReport(
    const std::filesystem::path& directory) const {
  const auto bytes = makeSessionReport().toJson().dump();
  // The same second names the temporary file and the report, and keepNewestSessionReports later
  // orders reports by it.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clocks_.wallNow().time_since_epoch()).count();

  // A private file of our own first: nothing planted at the final name is
  // opened, followed or truncated.
  const auto temporary = (directory / fmt::format(".qel-session-{}-{:016x}.tmp", seconds,
                                                  platform::randomU64(platform::RandomQuality::nonce)))
                             .string();
  // O_EXCL refuses any existing name, a link included, and the random part keeps writers of the
  // same second apart. The move keeps the file itself, so its 0600 mode carries over to the final
  // name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(lastError());
  const bool written = writeAll(fd, bytes);
  // Saved before close, which may set errno itself. The value matters only when the write failed.
  const auto writeError = lastError();
  // close stands first in the condition so that the descriptor is released after a failed write
  // too. Its own failure counts as well, because some file systems report a write error only then.
  if (::close(fd) != 0 || !written) {
    const auto error = written ? lastError() : writeError;
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }

  // The first attempt has no suffix and the second uses "-2", so three reports in second 1700 are
  // qel-session-1700.json, qel-session-1700-2.json and qel-session-1700-3.json.
  for (int attempt = 1; attempt <= kMaxReportNamesPerSecond; ++attempt) {
    const auto name = attempt == 1 ? fmt::format("qel-session-{}.json", seconds)
                                   : fmt::format("qel-session-{}-{}.json", seconds, attempt);
    const auto path = directory / name;
    if (renameNoReplace(temporary, path.string()) == 0) {
      // Pruning comes only after the move succeeded, so a failed write costs no older report. Its
      // count is ignored, as the new report stands either way.
      keepNewestSessionReports(directory);
      return path;
    }
    // Only a taken name is cured by trying the next one; any other error ends the search.
    if (errno != EEXIST) break;
  }
  // Taken before the unlink below can change errno. EEXIST here means that every name tried was in
  // use.
  const auto error = errno == EEXIST ? std::make_error_code(std::errc::file_exists) : lastError();
  ::unlink(temporary.c_str());
  return std::unexpected(error);
}

void SessionDiagnostics::reset() {
  // Each counter is cleared by itself, so a record running at the same time may leave some of its
  // additions behind.
  for (Counter* counter : {&framesCaptured,
                           &captureDrops,
                           &captureErrors,
                           &framesEncoded,
                           &encodeDrops,
                           &encodeBytesTotal,
                           &keyframesSent,
                           &videoFramesSent,
                           &videoBytesSent,
                           &slotDrops,
                           &preEncodeBackpressureDrops,
                           &preEncodeFrameSlotDrops,
                           &preEncodeSendLoopDrops,
                           &preEncodeSenderDrops,
                           &audioFramesSent,
                           &audioBytesSent,
                           &currentBitrateKbps,
                           &encoderTargetBitrateKbps,
                           &encodedVideoBitrateKbps,
                           &videoProtectionBitrateKbps,
                           &videoRetransmitBitrateKbps,
                           &transportBackpressureDrops,
                           &framesDecoded,
                           &decodeErrors,
                           &framesRendered,
                           &lateFrames,
                           &captureUsTotal,
                           &encodeUsTotal,
                           &sendUsTotal,
                           &peakEncodeUs,
                           &qualityPeakEncodeUs,
                           &peakFrameBytes})
    counter->store(0, kRelaxed);
  // The narrower counters are a different atomic type, so they cannot share the pointer list
  // above.
  for (Counter32* counter :
       {&wireOverheadPct, &keyframeIntervalFrames, &gopDurationMs, &transportPendingSends, &rttMs, &packetLossPct})
    counter->store(0, kRelaxed);
  transportMode.store(0, kRelaxed);
}

}  // namespace qel::core
