/*
 * Simulates DeckLink cards in memory on a virtual clock, so that playback can be run and inspected
 * without hardware. Core::enter journals port calls and may answer an injected failure before the
 * call changes any device state. Frames and audio wait in per-device queues; moving the clock
 * settles what is due, records it as aired and then reports frames to the completion sink. The
 * hot-plug thread delivers flushed frames and card arrivals and removals. One lock guards the
 * shared state, and sinks are called only after it is released, because they may call straight
 * back in.
 */
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/decklink/simulated/simulated_core.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/runtime/clocks.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::platform::decklink {

// Smallest row size for a width in a pixel format; 0 means a width below 1 or a format not listed
// here. CreateVideoFrame and RowBytesForPixelFormat both turn that 0 into kResultInvalidArgument,
// so a new format must be added here before either accepts it.
std::int64_t simulatedRowBytes(std::uint32_t pixelFormat, std::int64_t width) {
  if (width < 1) return 0;
  // Groups of 48 pixels take 128 bytes, and a partial group counts as a whole one: 1920 pixels are
  // 40 groups, 5120 bytes; 1280 pixels fill 26 groups and part of another, so 27 groups, 3456
  // bytes.
  if (pixelFormat == fourCC("v210")) return (width + 47) / 48 * 128;
  if (pixelFormat == fourCC("2vuy")) return width * 2;
  // Four bytes a pixel, with the row rounded up to a multiple of 256: 1920 pixels fill exactly
  // 7680 bytes, while 720 pixels take 2880 and are padded to 3072.
  if (pixelFormat == fourCC("r210")) return (width * 4 + 255) / 256 * 256;
  if (pixelFormat == fourCC("BGRA") || pixelFormat == 32) return width * 4;
  // Eight pixels of three 12-bit samples in 36 bytes.
  if (pixelFormat == fourCC("R12B")) return (width + 7) / 8 * 36;
  return 0;
}

namespace {

// Call it without the core's lock: a sink may schedule its next frame from here, and that takes
// the same lock. A delivery without a sink is passed over, and clearing the list lets go of the
// frames it still holds.
void deliver(std::vector<Delivery>& deliveries) {
  for (auto& delivery : deliveries) {
    if (delivery.sink) delivery.sink->ScheduledFrameCompleted(std::move(delivery.frame), delivery.result);
  }
  deliveries.clear();
}

// --- frames ---

}  // namespace

// A frame in ordinary memory. Geometry and pixel format are const and read without locking; flags,
// timecodes, metadata and access bits change under the core's lock, since the clock may read the
// frame for airing on another thread. The frame shares ownership of the core while the core's
// queue holds frames, a cycle that the simulator's destructor breaks.
class SimulatedFrame final : public MutableVideoFrame, public std::enable_shared_from_this<SimulatedFrame> {
 public:
  // The buffer is allocated here, zero-filled, as rowBytes times height. CreateVideoFrame checks
  // both beforehand, so the product is neither negative nor overflowing.
  SimulatedFrame(std::shared_ptr<SimulatedDeckLink::Core> core, std::int64_t width, std::int64_t height,
                 std::int64_t rowBytes, std::uint32_t pixelFormat, std::uint32_t flags)
      : core_(std::move(core)),
        width_(width),
        height_(height),
        rowBytes_(rowBytes),
        pixelFormat_(pixelFormat),
        flags_(flags),
        bytes_(static_cast<std::size_t>(rowBytes * height)) {}

  std::int64_t GetWidth() override { return width_; }
  std::int64_t GetHeight() override { return height_; }
  std::int64_t GetRowBytes() override { return rowBytes_; }
  std::uint32_t GetPixelFormat() override { return pixelFormat_; }
  std::uint32_t GetFlags() override {
    std::lock_guard lock(core_->mutex);
    return flags_;
  }
  DeckLinkResult SetFlags(std::uint32_t flags) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(nullptr, "SetFlags", fmt::format("{}", flags)); result != kResultOk) return result;
    flags_ = flags;
    return kResultOk;
  }
  DeckLinkResult SetTimecode(std::uint32_t format) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(nullptr, "SetTimecode", fmt::format("{:08x}", format)); result != kResultOk) {
      return result;
    }
    // Erasing a format that was not set is no error: clearing twice succeeds both times.
    timecodes_.erase(format);
    return kResultOk;
  }
  DeckLinkResult SetTimecodeFromComponents(std::uint32_t format, std::uint8_t hours, std::uint8_t minutes,
                                           std::uint8_t seconds, std::uint8_t frames, std::uint32_t flags) override {
    std::lock_guard lock(core_->mutex);
    if (auto result =
            core_->enter(nullptr, "SetTimecodeFromComponents",
                         fmt::format("{:08x} {}:{}:{}:{} {}", format, hours, minutes, seconds, frames, flags));
        result != kResultOk) {
      return result;
    }
    // One timecode for each format: a second call with the same format replaces the first, and
    // other formats stay.
    timecodes_[format] = SimulatedTimecode{hours, minutes, seconds, frames, flags};
    return kResultOk;
  }
  std::shared_ptr<VideoBuffer> QueryVideoBuffer() override;
  std::shared_ptr<MetadataExtensions> QueryMetadataExtensions() override;

  // Under the core's lock.
  SimulatedAiredFrame aired(const ScheduledFrame& scheduled, std::uint32_t result, bool keepBytes) const {
    // Copies flags, timecodes and metadata as they stand when the frame completes, so a change
    // made after scheduling but before completion shows in the record. Bytes stay empty unless
    // asked for, as a copy of each picture adds up: 5120 bytes a row over 1080 rows is about 5.5
    // MB.
    SimulatedAiredFrame frame{
        scheduled.displayTime, scheduled.duration, scheduled.timeScale, flags_, result, timecodes_, metadata_, {}};
    if (keepBytes) frame.bytes = bytes_;
    return frame;
  }
  SimulatedAirWatcher::Picture picture() const { return {pixelFormat_, width_, height_, rowBytes_, bytes_}; }

  std::shared_ptr<SimulatedDeckLink::Core> core_;
  const std::int64_t width_, height_, rowBytes_;
  const std::uint32_t pixelFormat_;
  std::uint32_t flags_;
  std::vector<std::uint8_t> bytes_;
  std::map<std::uint32_t, SimulatedTimecode> timecodes_;
  std::map<ItemId, double> metadata_;
  // Flags of the accesses now open; at zero GetBytes gives no address. This is a set of bits, not
  // a count: two StartAccess calls with flag 1 are ended by a single EndAccess with flag 1.
  std::uint32_t access_ = 0;
};

namespace {

// A view onto the frame, not a buffer of its own. Several views of one frame share its access
// flags and memory, and each keeps the frame alive.
class SimulatedVideoBuffer final : public VideoBuffer {
 public:
  explicit SimulatedVideoBuffer(std::shared_ptr<SimulatedFrame> frame) : frame_(std::move(frame)) {}
  DeckLinkResult StartAccess(std::uint32_t flags) override {
    std::lock_guard lock(frame_->core_->mutex);
    if (auto result = frame_->core_->enter(nullptr, "StartAccess", fmt::format("{}", flags)); result != kResultOk) {
      return result;
    }
    frame_->access_ |= flags;
    return kResultOk;
  }
  DeckLinkResult EndAccess(std::uint32_t flags) override {
    std::lock_guard lock(frame_->core_->mutex);
    if (auto result = frame_->core_->enter(nullptr, "EndAccess", fmt::format("{}", flags)); result != kResultOk) {
      return result;
    }
    frame_->access_ &= ~flags;
    return kResultOk;
  }
  DeckLinkResult GetBytes(void*& bytes) override {
    std::lock_guard lock(frame_->core_->mutex);
    // Cleared before the checks, so both an injected failure and a call outside an access leave
    // the caller with null rather than an old address.
    bytes = nullptr;
    if (auto result = frame_->core_->enter(nullptr, "GetBytes", {}); result != kResultOk) return result;
    // Outside an access the card may be reading the frame: no address.
    if (frame_->access_ == 0) return kResultFail;
    bytes = frame_->bytes_.data();
    return kResultOk;
  }

 private:
  std::shared_ptr<SimulatedFrame> frame_;
};

// Integers and floats land in one map of doubles keyed by item, so the last write wins whichever
// setter made it. Integers up to 2^53 in size keep their exact value.
class SimulatedMetadata final : public MetadataExtensions {
 public:
  explicit SimulatedMetadata(std::shared_ptr<SimulatedFrame> frame) : frame_(std::move(frame)) {}
  DeckLinkResult SetInt(ItemId id, std::int64_t value) override {
    return set("SetInt", id, static_cast<double>(value));
  }
  DeckLinkResult SetFloat(ItemId id, double value) override { return set("SetFloat", id, value); }

 private:
  // The call name goes to the journal and the failure table, so the two setters can be made to
  // fail apart. SimulatedConfiguration uses the name "SetInt" too, and a failure injected under it
  // hits both classes.
  DeckLinkResult set(std::string_view call, ItemId id, double value) {
    std::lock_guard lock(frame_->core_->mutex);
    if (auto result = frame_->core_->enter(nullptr, call, fmt::format("{:08x} {}", id, value)); result != kResultOk) {
      return result;
    }
    frame_->metadata_[id] = value;
    return kResultOk;
  }
  std::shared_ptr<SimulatedFrame> frame_;
};

}  // namespace

// The lock covers only the journal entry and the failure check. shared_from_this relies on the
// frame being owned by a shared_ptr, as CreateVideoFrame arranges; on any other frame it would
// throw.
std::shared_ptr<VideoBuffer> SimulatedFrame::QueryVideoBuffer() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->enter(nullptr, "QueryVideoBuffer", {}) != kResultOk) return nullptr;
  }
  return std::make_shared<SimulatedVideoBuffer>(shared_from_this());
}

std::shared_ptr<MetadataExtensions> SimulatedFrame::QueryMetadataExtensions() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->enter(nullptr, "QueryMetadataExtensions", {}) != kResultOk) return nullptr;
  }
  return std::make_shared<SimulatedMetadata>(shared_from_this());
}

// --- the clock ---

void SimulatedDeckLink::Core::settle(std::size_t index, DeviceState& device, std::vector<Delivery>& out) {
  // Only a running device puts frames on air. Frames scheduled before StartScheduledPlayback wait
  // in the queue until it is called.
  if (device.running) {
    while (!device.queue.empty()) {
      const ScheduledFrame& next = device.queue.front();
      // A frame is done when its interval has ended, not when it begins. With start time 0 and
      // scale 25000, a frame at 1000 lasting 1000 leaves the queue once stream time reaches 2000,
      // 80 ms after the start. The queue is in display order, so the first unfinished frame ends
      // the loop.
      if (streamTime(device, next.timeScale) < next.displayTime + next.duration) break;
      std::uint32_t result = next.late ? kFrameDisplayedLate : kFrameCompleted;
      // A pending drop overrides the late mark, and one is used up for each completed frame. With
      // two pending, the next two frames report kFrameDropped and the third reports its own
      // result. Dropped frames are still recorded, with that result.
      if (device.dropsPending > 0) {
        --device.dropsPending;
        result = kFrameDropped;
      }
      // The watcher runs while the core's lock is held, so it must not call the simulator and
      // should return quickly. It gets the picture as a separate argument, which is why its record
      // is made without bytes.
      if (airWatcher) airWatcher->frameAired(index, next.frame->aired(next, result, false), next.frame->picture());
      if (keepAired) device.aired.push_back(next.frame->aired(next, result, keepBytes));
      // The sink is read at completion, not at scheduling, so replacing the callback redirects
      // frames still queued. The frame pointer has to be copied before the erase below, because
      // `next` refers into the queue and dangles afterwards.
      out.push_back({device.completionSink, next.frame, result});
      device.queue.erase(device.queue.begin());
    }
  }
  // Audio follows the playback clock started for video: nothing plays until playback runs, and an
  // open preroll holds the queue back.
  if (device.audioEnabled && !device.audioPrerolling && device.running && device.audioSampleRate > 0) {
    const std::int64_t now = streamTime(device, device.audioSampleRate);
    // The comparison is strict and looks at the block's start alone. At 48000 Hz a block at 0 goes
    // out whole as soon as stream time is 1, even if it holds 1920 sample frames. Blocks leave in
    // the order they were scheduled, so a later time at the front holds back those behind it.
    while (!device.audioQueue.empty() && device.audioQueue.front().streamTime < now) {
      auto& block = device.audioQueue.front();
      if (airWatcher)
        airWatcher->audioAired(index, block.streamTime, device.audioSampleRate, device.audioChannels, block.samples);
      // The move empties the block, so this has to come after the watcher has seen the samples.
      // The map is keyed by start time: a later block with the same time replaces the earlier
      // record.
      if (keepAired) device.airedAudio[block.streamTime] = std::move(block.samples);
      device.audioQueue.pop_front();
    }
  }
}

// Ends the whole queue with one result and makes no aired records, which suits a flush. Call it
// under the lock, and report `out` only after releasing it.
void SimulatedDeckLink::Core::completeAll(DeviceState& device, std::uint32_t result, std::vector<Delivery>& out) {
  for (auto& scheduled : device.queue) out.push_back({device.completionSink, scheduled.frame, result});
  device.queue.clear();
}

// Takes an absolute time and settles each device in turn. Deliveries gather under the lock and go
// out after it, so the sinks run on the thread that moved the clock: the caller of advance or the
// real-time thread.
void SimulatedDeckLink::Core::moveClock(std::int64_t toNanos) {
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(mutex);
    // The clock never runs backwards. If an advance has put it ahead while real time is running,
    // it stands still until real time catches up.
    nowNanos = std::max(nowNanos, toNanos);
    for (std::size_t index = 0; index < devices.size(); ++index) settle(index, *devices[index], deliveries);
  }
  deliver(deliveries);
}

// Zero or negative arguments do nothing. One frame of 1001 at 30000 is 33366666.67 ns; rounded up
// to 33366667 it gives a stream time of 1001 from a start at 0, where 33366666 would give 1000 and
// leave the frame queued.
void SimulatedDeckLink::advance(std::int64_t ticks, std::int64_t timeScale) {
  if (ticks <= 0 || timeScale <= 0) return;
  // Rounded up, so that advancing by a frame's duration completes it.
  const auto nanos =
      static_cast<std::int64_t>((static_cast<__int128>(ticks) * kNanosPerSecond + timeScale - 1) / timeScale);
  advance(std::chrono::nanoseconds(nanos));
}

// A negative amount counts as zero, yet the devices are still settled, so advancing by zero
// completes frames whose interval has already passed.
void SimulatedDeckLink::advance(std::chrono::nanoseconds by) {
  std::int64_t target = 0;
  {
    // The inner scope releases the lock before moveClock, which takes it itself.
    std::lock_guard lock(core_->mutex);
    target = core_->nowNanos + std::max<std::int64_t>(0, by.count());
  }
  core_->moveClock(target);
}

// Ties the virtual clock to the monotonic one, starting from its present value. A call while real
// time is already running changes nothing, as the exchange finds the flag set.
void SimulatedDeckLink::startRealTime() {
  if (core_->realTime.exchange(true)) return;
  std::int64_t origin = 0;
  {
    std::lock_guard lock(core_->mutex);
    origin = core_->nowNanos;
  }
  // The thread holds a bare pointer to the core, so it must be joined before the core goes; the
  // destructor does this through stopRealTime. Each step computes the time from the origin instead
  // of adding up sleeps, so late wake-ups cause no drift.
  core_->realTimeThread = std::thread([core = core_.get(), origin] {
    const auto began = MonotonicClock::now();
    while (core->realTime.load()) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::now() - began);
      core->moveClock(origin + elapsed.count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

// Returns once the thread has finished its last step. Do not call it from a completion sink while
// real time is running: the sink may be on that very thread, which cannot join itself.
void SimulatedDeckLink::stopRealTime() {
  if (!core_->realTime.exchange(false)) return;
  if (core_->realTimeThread.joinable()) core_->realTimeThread.join();
}

namespace {

// --- modes and output ---

class SimulatedDisplayMode final : public DisplayMode {
 public:
  // Each object carries its own copy of the mode, so the plain getters need no lock. nameFails and
  // frameRateFails make a single mode fail, while an injected failure hits the call on whichever
  // mode it is made.
  SimulatedDisplayMode(std::shared_ptr<SimulatedDeckLink::Core> core, SimulatedMode mode)
      : core_(std::move(core)), mode_(std::move(mode)) {}
  std::int64_t GetDisplayMode() override { return mode_.code; }
  DeckLinkResult GetName(std::string& name) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(nullptr, "GetName", {}); result != kResultOk) return result;
    if (mode_.nameFails) return kResultFail;
    name = mode_.name;
    return kResultOk;
  }
  std::int64_t GetWidth() override { return mode_.width; }
  std::int64_t GetHeight() override { return mode_.height; }
  DeckLinkResult GetFrameRate(std::int64_t& frameDuration, std::int64_t& timeScale) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(nullptr, "GetFrameRate", {}); result != kResultOk) return result;
    if (mode_.frameRateFails) return kResultFail;
    frameDuration = mode_.frameDuration;
    timeScale = mode_.timeScale;
    return kResultOk;
  }
  std::uint32_t GetFieldDominance() override { return mode_.fieldDominance; }

 private:
  std::shared_ptr<SimulatedDeckLink::Core> core_;
  SimulatedMode mode_;
};

class SimulatedModeIterator final : public DisplayModeIterator {
 public:
  SimulatedModeIterator(std::shared_ptr<SimulatedDeckLink::Core> core, std::vector<SimulatedMode> modes)
      : core_(std::move(core)), modes_(std::move(modes)) {}
  // Takes no lock for its position, so use an iterator from one thread at a time. After the last
  // mode each further call gives kResultFalse and a null mode.
  DeckLinkResult Next(std::shared_ptr<DisplayMode>& mode) override {
    mode.reset();
    if (next_ >= modes_.size()) return kResultFalse;
    mode = std::make_shared<SimulatedDisplayMode>(core_, modes_[next_++]);
    return kResultOk;
  }

 private:
  std::shared_ptr<SimulatedDeckLink::Core> core_;
  std::vector<SimulatedMode> modes_;
  std::size_t next_ = 0;
};

// Holds no playback state of its own: that lives in DeviceState, so two Output objects queried
// from the same card see the same queue, playback and audio.
class SimulatedOutput final : public Output {
 public:
  SimulatedOutput(std::shared_ptr<SimulatedDeckLink::Core> core, std::shared_ptr<DeviceState> device)
      : core_(std::move(core)), device_(std::move(device)) {}

  DeckLinkResult DoesSupportVideoMode(std::int64_t connection, std::int64_t requestedMode, std::uint32_t pixelFormat,
                                      std::uint32_t conversion, std::uint32_t flags, std::int64_t& actualMode,
                                      bool& supported) override {
    std::lock_guard lock(core_->mutex);
    supported = false;
    if (auto result = enter("DoesSupportVideoMode", fmt::format("{} {:08x} {:08x} {:08x} {}", connection, requestedMode,
                                                                pixelFormat, conversion, flags));
        result != kResultOk) {
      return result;
    }
    const auto& description = device_->description;
    // The mode must be in the card's list before the description's own `supports` test is asked;
    // without such a test a listed mode is supported in any pixel format. The conversion is only
    // journalled.
    const bool listed = std::ranges::any_of(description.modes, [&](const auto& m) { return m.code == requestedMode; });
    supported =
        listed && (!description.supports || description.supports(connection, requestedMode, pixelFormat, flags));
    // An unsupported mode is still a successful call: the answer is kResultOk with `supported`
    // false and mode 0.
    actualMode = supported ? requestedMode : 0;
    return kResultOk;
  }

  DeckLinkResult GetDisplayModeIterator(std::shared_ptr<DisplayModeIterator>& iterator) override {
    std::lock_guard lock(core_->mutex);
    iterator.reset();
    if (auto result = enter("GetDisplayModeIterator", {}); result != kResultOk) return result;
    iterator = std::make_shared<SimulatedModeIterator>(core_, device_->description.modes);
    return kResultOk;
  }

  DeckLinkResult RowBytesForPixelFormat(std::uint32_t pixelFormat, std::int64_t width,
                                        std::int64_t& rowBytes) override {
    std::lock_guard lock(core_->mutex);
    rowBytes = 0;
    if (auto result = enter("RowBytesForPixelFormat", fmt::format("{:08x} {}", pixelFormat, width));
        result != kResultOk) {
      return result;
    }
    rowBytes = simulatedRowBytes(pixelFormat, width);
    return rowBytes > 0 ? kResultOk : kResultInvalidArgument;
  }

  DeckLinkResult EnableVideoOutput(std::int64_t displayMode, std::uint32_t flags) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("EnableVideoOutput", fmt::format("{:08x} {}", displayMode, flags)); result != kResultOk) {
      return result;
    }
    // A second enable fails and leaves the first mode in place until DisableVideoOutput.
    if (device_->videoEnabled) return kResultFail;
    device_->videoEnabled = true;
    device_->videoMode = displayMode;
    return kResultOk;
  }

  // Stops playback as well and flushes the queue. The inner scope ends the lock before
  // deliverLater, because queueing the work takes the same lock.
  DeckLinkResult DisableVideoOutput() override {
    std::vector<Delivery> deliveries;
    {
      std::lock_guard lock(core_->mutex);
      if (auto result = enter("DisableVideoOutput", {}); result != kResultOk) return result;
      device_->videoEnabled = false;
      device_->running = false;
      core_->completeAll(*device_, kFrameFlushed, deliveries);
    }
    deliverLater(std::move(deliveries));
    return kResultOk;
  }

  DeckLinkResult CreateVideoFrame(std::int64_t width, std::int64_t height, std::int64_t rowBytes,
                                  std::uint32_t pixelFormat, std::uint32_t flags,
                                  std::shared_ptr<MutableVideoFrame>& frame) override {
    std::lock_guard lock(core_->mutex);
    frame.reset();
    if (auto result =
            enter("CreateVideoFrame", fmt::format("{} {} {} {:08x} {}", width, height, rowBytes, pixelFormat, flags));
        result != kResultOk) {
      return result;
    }
    // A row longer than needed is allowed, a shorter one is not: 1920 pixels of v210 need at least
    // 5120 bytes.
    const std::int64_t needed = simulatedRowBytes(pixelFormat, width);
    // A frame is at most 16384 lines of 1 MiB: no allocation from a wild size.
    if (needed == 0 || rowBytes < needed || height < 1 || height > 16384 || rowBytes > (1 << 20)) {
      return kResultInvalidArgument;
    }
    frame = std::make_shared<SimulatedFrame>(core_, width, height, rowBytes, pixelFormat, flags);
    return kResultOk;
  }

  DeckLinkResult SetScheduledFrameCompletionCallback(std::shared_ptr<FrameCompletionSink> sink) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("SetScheduledFrameCompletionCallback", sink ? "sink" : "null"); result != kResultOk) {
      return result;
    }
    // Null removes the sink; frames still complete, but nobody is told.
    device_->completionSink = std::move(sink);
    return kResultOk;
  }

  DeckLinkResult ScheduleVideoFrame(std::shared_ptr<MutableVideoFrame> frame, std::int64_t displayTime,
                                    std::int64_t displayDuration, std::int64_t timeScale) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("ScheduleVideoFrame", fmt::format("{} {} {}", displayTime, displayDuration, timeScale));
        result != kResultOk) {
      return result;
    }
    // Only the simulator's own frame type can be aired. Another implementation of the interface
    // casts to null here and is refused, as is a null frame.
    auto simulated = std::dynamic_pointer_cast<SimulatedFrame>(frame);
    if (!simulated || !device_->videoEnabled || displayDuration < 1 || timeScale < 1 || displayTime < 0) {
      return kResultInvalidArgument;
    }
    // Lateness is decided once, at scheduling. With start 0, scale 25000 and 100 ms elapsed,
    // stream time is 2500: a frame for 2000 is late, one for 2500 is not. Before playback starts
    // no frame is late.
    const bool late = device_->running && core_->streamTime(*device_, timeScale) > displayTime;
    ScheduledFrame scheduled{std::move(simulated), displayTime, displayDuration, timeScale, late};
    // upper_bound puts the frame after others with the same display time, so equal times air in
    // the order of scheduling. It compares the bare numbers, so the frames of one queue need a
    // common time scale.
    auto at = std::ranges::upper_bound(device_->queue, displayTime, {}, &ScheduledFrame::displayTime);
    device_->queue.insert(at, std::move(scheduled));
    return kResultOk;
  }

  DeckLinkResult GetBufferedVideoFrameCount(std::uint32_t& count) override {
    std::lock_guard lock(core_->mutex);
    count = 0;
    if (auto result = enter("GetBufferedVideoFrameCount", {}); result != kResultOk) return result;
    count = static_cast<std::uint32_t>(device_->queue.size());
    return kResultOk;
  }

  DeckLinkResult StartScheduledPlayback(std::int64_t startTime, std::int64_t timeScale, double speed) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("StartScheduledPlayback", fmt::format("{} {} {}", startTime, timeScale, speed));
        result != kResultOk) {
      return result;
    }
    // Needs enabled video, no playback under way and no open audio preroll. The clock's present
    // value becomes the zero of elapsed time: with startTime 1000 at 25000, stream time reads 1000
    // now and 2000 after 40 ms. The speed is only journalled.
    if (!device_->videoEnabled || device_->running || timeScale < 1 || device_->audioPrerolling) return kResultFail;
    device_->running = true;
    device_->startTime = startTime;
    device_->playbackTimeScale = timeScale;
    device_->startedAtNanos = core_->nowNanos;
    return kResultOk;
  }

  DeckLinkResult StopScheduledPlayback(std::int64_t stopTime, std::int64_t* actualStopTime,
                                       std::int64_t timeScale) override {
    std::vector<Delivery> deliveries;
    {
      std::lock_guard lock(core_->mutex);
      if (auto result = enter("StopScheduledPlayback", fmt::format("{} {}", stopTime, timeScale));
          result != kResultOk) {
        return result;
      }
      // Has to be computed before `running` is cleared below; a device that isn't playing, or a
      // time scale below 1, gives 0. The stop takes effect at once, and stopTime is only
      // journalled.
      if (actualStopTime) {
        *actualStopTime = device_->running && timeScale > 0 ? core_->streamTime(*device_, timeScale) : 0;
      }
      device_->running = false;
      core_->completeAll(*device_, kFrameFlushed, deliveries);
    }
    deliverLater(std::move(deliveries));
    return kResultOk;
  }

  DeckLinkResult GetScheduledStreamTime(std::int64_t timeScale, std::int64_t& streamTime, double& speed) override {
    std::lock_guard lock(core_->mutex);
    streamTime = 0;
    speed = 0;
    if (auto result = enter("GetScheduledStreamTime", fmt::format("{}", timeScale)); result != kResultOk) {
      return result;
    }
    // Without playback there is no stream time, and both outputs keep the zeros set above.
    if (!device_->running || timeScale < 1) return kResultFail;
    streamTime = core_->streamTime(*device_, timeScale);
    speed = 1.0;
    return kResultOk;
  }

  DeckLinkResult EnableAudioOutput(std::uint32_t sampleRate, std::uint32_t sampleType, std::uint32_t channelCount,
                                   std::uint32_t streamType) override {
    std::lock_guard lock(core_->mutex);
    if (auto result =
            enter("EnableAudioOutput", fmt::format("{} {} {} {}", sampleRate, sampleType, channelCount, streamType));
        result != kResultOk) {
      return result;
    }
    // A card that states no limit is taken to have 16 channels. Asking for more, for none, for a
    // rate of 0 or for audio that is already enabled is refused.
    const auto maximum = device_->description.maximumAudioChannels.value_or(16);
    if (device_->audioEnabled || sampleRate == 0 || channelCount == 0 || channelCount > maximum) {
      return kResultInvalidArgument;
    }
    device_->audioEnabled = true;
    device_->audioSampleRate = sampleRate;
    device_->audioChannels = channelCount;
    device_->audioQueue.clear();
    return kResultOk;
  }

  DeckLinkResult DisableAudioOutput() override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("DisableAudioOutput", {}); result != kResultOk) return result;
    device_->audioEnabled = false;
    device_->audioPrerolling = false;
    // Unplayed audio is dropped without a report, as only frames have a completion sink.
    device_->audioQueue.clear();
    return kResultOk;
  }

  DeckLinkResult BeginAudioPreroll() override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("BeginAudioPreroll", {}); result != kResultOk) return result;
    if (!device_->audioEnabled) return kResultFail;
    // While this is set StartScheduledPlayback fails, so a caller must end the preroll first.
    // Samples can be scheduled meanwhile and stay queued.
    device_->audioPrerolling = true;
    return kResultOk;
  }

  DeckLinkResult EndAudioPreroll() override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("EndAudioPreroll", {}); result != kResultOk) return result;
    // Succeeds even when no preroll was begun.
    device_->audioPrerolling = false;
    return kResultOk;
  }

  DeckLinkResult ScheduleAudioSamples(const void* buffer, std::uint32_t sampleFrameCount, std::int64_t streamTime,
                                      std::int64_t timeScale, std::uint32_t& written) override {
    std::lock_guard lock(core_->mutex);
    written = 0;
    if (auto result = enter("ScheduleAudioSamples", fmt::format("{} {} {}", sampleFrameCount, streamTime, timeScale));
        result != kResultOk) {
      return result;
    }
    // Stream time has to count sample frames, hence a time scale equal to the sample rate.
    if (!device_->audioEnabled || !buffer || timeScale != device_->audioSampleRate) return kResultInvalidArgument;
    std::uint32_t frames = sampleFrameCount;
    // A limit above 0 makes for partial writes: with a limit of 1000, an offer of 1920 takes 1000,
    // and the caller sends the other 920 with a stream time 1000 later.
    if (device_->description.audioFramesPerCall > 0) frames = std::min(frames, device_->description.audioFramesPerCall);
    // The samples are copied, so the caller may reuse its buffer on return. The buffer must hold
    // frames times channels 32-bit values: 1920 frames in two channels are 3840 values, 15360
    // bytes.
    AudioBlock block{streamTime, std::vector<std::int32_t>(std::size_t{frames} * device_->audioChannels), frames};
    if (!block.samples.empty()) std::memcpy(block.samples.data(), buffer, block.samples.size() * sizeof(std::int32_t));
    device_->audioQueue.push_back(std::move(block));
    written = frames;
    return kResultOk;
  }

  DeckLinkResult FlushBufferedAudioSamples() override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("FlushBufferedAudioSamples", {}); result != kResultOk) return result;
    device_->audioQueue.clear();
    return kResultOk;
  }

  DeckLinkResult GetBufferedAudioSampleFrameCount(std::uint32_t& count) override {
    std::lock_guard lock(core_->mutex);
    count = 0;
    if (auto result = enter("GetBufferedAudioSampleFrameCount", {}); result != kResultOk) return result;
    // Counts sample frames, not single samples. A block leaves the count as a whole when it airs,
    // so the number falls in steps.
    for (const auto& block : device_->audioQueue) count += block.frames;
    return kResultOk;
  }

 private:
  DeckLinkResult enter(std::string_view call, std::string arguments) {
    return core_->enter(device_.get(), call, std::move(arguments));
  }

  // Flushed frames are reported from the hot-plug thread (the card's own),
  // never from inside the call that flushed them.
  void deliverLater(std::vector<Delivery> deliveries) {
    if (deliveries.empty()) return;
    // The shared pointer gives the lambda a list it can empty; a vector captured by value would be
    // const inside it.
    auto shared = std::make_shared<std::vector<Delivery>>(std::move(deliveries));
    core_->queueHotPlug([shared] { deliver(*shared); });
  }

  std::shared_ptr<SimulatedDeckLink::Core> core_;
  std::shared_ptr<DeviceState> device_;
};

// --- devices ---

class SimulatedAttributes final : public ProfileAttributes, public LegacyAttributes {
 public:
  // One class serves both attribute interfaces. `legacy` picks the table and the call name, so
  // either way of asking can be made to fail alone.
  SimulatedAttributes(std::shared_ptr<SimulatedDeckLink::Core> core, std::shared_ptr<DeviceState> device, bool legacy)
      : core_(std::move(core)), device_(std::move(device)), legacy_(legacy) {}
  DeckLinkResult GetFlag(ItemId id, bool& value) override {
    std::int64_t number = 0;
    const auto result = read(legacy_ ? "LegacyGetFlag" : "GetFlag", id, number);
    // Written only on success, so a default the caller put there survives a failure.
    if (result == kResultOk) value = number != 0;
    return result;
  }
  DeckLinkResult GetInt(ItemId id, std::int64_t& value) override {
    return read(legacy_ ? "LegacyGetInt" : "GetInt", id, value);
  }

 private:
  DeckLinkResult read(std::string_view call, ItemId id, std::int64_t& value) {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(device_.get(), call, fmt::format("{:08x}", id)); result != kResultOk) return result;
    const auto& items = legacy_ ? device_->description.legacyAttributes : device_->description.attributes;
    auto found = items.find(id);
    // An item missing from the table and one marked as failing look the same to the caller.
    if (found == items.end() || found->second.fails) return kResultFail;
    value = found->second.value;
    return kResultOk;
  }
  std::shared_ptr<SimulatedDeckLink::Core> core_;
  std::shared_ptr<DeviceState> device_;
  bool legacy_;
};

// Settings live in the card's description rather than in this object, so a value written here
// outlasts it and shows through other handles of the same card.
class SimulatedConfiguration final : public Configuration {
 public:
  SimulatedConfiguration(std::shared_ptr<SimulatedDeckLink::Core> core, std::shared_ptr<DeviceState> device)
      : core_(std::move(core)), device_(std::move(device)) {}
  DeckLinkResult GetFlag(ItemId id, bool& value) override {
    std::int64_t number = 0;
    const auto result = get("GetFlag", id, number);
    if (result == kResultOk) value = number != 0;
    return result;
  }
  DeckLinkResult SetFlag(ItemId id, bool value) override { return set("SetFlag", id, value ? 1 : 0); }
  DeckLinkResult GetInt(ItemId id, std::int64_t& value) override { return get("GetInt", id, value); }
  DeckLinkResult SetInt(ItemId id, std::int64_t value) override { return set("SetInt", id, value); }

 private:
  DeckLinkResult get(std::string_view call, ItemId id, std::int64_t& value) {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(device_.get(), call, fmt::format("{:08x}", id)); result != kResultOk) return result;
    auto& items = device_->description.configuration;
    // Looks up without creating, so asking for an unknown item leaves the table as it was.
    auto found = items.find(id);
    if (found == items.end() || found->second.fails) return kResultFail;
    value = found->second.value;
    return kResultOk;
  }
  DeckLinkResult set(std::string_view call, ItemId id, std::int64_t value) {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(device_.get(), call, fmt::format("{:08x} {}", id, value)); result != kResultOk) {
      return result;
    }
    // operator[] adds a missing item, so an item that `get` refused can exist after a write. The
    // failure switch is tested first, and a failing item keeps its old value.
    auto& item = device_->description.configuration[id];
    if (item.fails) return kResultFail;
    item.value = value;
    return kResultOk;
  }
  std::shared_ptr<SimulatedDeckLink::Core> core_;
  std::shared_ptr<DeviceState> device_;
};

// A handle as the API hands out: a new one per iteration or notification,
// all of one card sharing its identity.
class SimulatedDevice final : public Device {
 public:
  SimulatedDevice(std::shared_ptr<SimulatedDeckLink::Core> core, std::shared_ptr<DeviceState> device)
      : core_(std::move(core)), device_(std::move(device)) {}

  // Address of the shared state. Handles differ from one iteration to the next, so compare cards
  // by this and not by handle; the handle keeps the state, and with it the address, alive.
  const void* identity() const noexcept override { return device_.get(); }

  DeckLinkResult GetDisplayName(std::string& name) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(device_.get(), "GetDisplayName", {}); result != kResultOk) return result;
    if (device_->description.displayNameFails) return kResultFail;
    name = device_->description.displayName;
    return kResultOk;
  }
  DeckLinkResult GetModelName(std::string& name) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(device_.get(), "GetModelName", {}); result != kResultOk) return result;
    if (device_->description.modelNameFails) return kResultFail;
    name = device_->description.modelName;
    return kResultOk;
  }
  std::shared_ptr<ProfileAttributes> QueryProfileAttributes() override {
    if (!query("QueryProfileAttributes", device_->description.hasProfileAttributes)) return nullptr;
    return std::make_shared<SimulatedAttributes>(core_, device_, false);
  }
  std::shared_ptr<LegacyAttributes> QueryLegacyAttributes() override {
    if (!query("QueryLegacyAttributes", device_->description.hasLegacyAttributes)) return nullptr;
    return std::make_shared<SimulatedAttributes>(core_, device_, true);
  }
  std::shared_ptr<Configuration> QueryConfiguration() override {
    if (!query("QueryConfiguration", device_->description.hasConfiguration)) return nullptr;
    return std::make_shared<SimulatedConfiguration>(core_, device_);
  }
  std::shared_ptr<Output> QueryOutput() override {
    if (!query("QueryOutput", device_->description.hasOutput)) return nullptr;
    return std::make_shared<SimulatedOutput>(core_, device_);
  }
  bool HasInput() override { return query("HasInput", device_->description.hasInput); }
  std::shared_ptr<Input> QueryInput() override {
    if (!query("QueryInput", device_->description.hasInput)) return nullptr;
    return makeSimulatedInput(core_, device_);
  }
  std::shared_ptr<HDMIInputEDID> QueryHDMIInputEDID() override {
    if (!query("QueryHDMIInputEDID", device_->description.hasHDMIInputEDID)) return nullptr;
    return makeSimulatedEDID(core_, device_);
  }
  std::shared_ptr<Status> QueryStatus() override {
    if (!query("QueryStatus", device_->description.hasStatus)) return nullptr;
    return makeSimulatedStatus(core_, device_);
  }

 private:
  // Journals the question even when the card lacks the interface. An injected failure looks just
  // like a missing interface: the queries give null and HasInput gives false.
  bool query(std::string_view call, bool present) {
    std::lock_guard lock(core_->mutex);
    return core_->enter(device_.get(), call, {}) == kResultOk && present;
  }
  std::shared_ptr<SimulatedDeckLink::Core> core_;
  std::shared_ptr<DeviceState> device_;
};

class SimulatedIterator final : public Iterator {
 public:
  SimulatedIterator(std::shared_ptr<SimulatedDeckLink::Core> core, std::vector<std::shared_ptr<DeviceState>> devices)
      : core_(std::move(core)), devices_(std::move(devices)) {}
  // Walks the list taken when the iterator was created: a card plugged later isn't seen, and one
  // unplugged meanwhile is still handed out.
  DeckLinkResult Next(std::shared_ptr<Device>& device) override {
    device.reset();
    if (next_ >= devices_.size()) return kResultFalse;
    device = std::make_shared<SimulatedDevice>(core_, devices_[next_++]);
    return kResultOk;
  }

 private:
  std::shared_ptr<SimulatedDeckLink::Core> core_;
  std::vector<std::shared_ptr<DeviceState>> devices_;
  std::size_t next_ = 0;
};

// Holds its sink weakly, as the core's list does, so the caller must keep the sink alive to go on
// hearing of cards.
class SimulatedDiscovery final : public Discovery {
 public:
  explicit SimulatedDiscovery(std::shared_ptr<SimulatedDeckLink::Core> core) : core_(std::move(core)) {}
  // Destroying the discovery also uninstalls, and so leaves an entry of its own in the journal.
  ~SimulatedDiscovery() override { UninstallDeviceNotifications(); }
  DeckLinkResult InstallDeviceNotifications(std::shared_ptr<DeviceNotificationSink> sink) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(nullptr, "InstallDeviceNotifications", {}); result != kResultOk) return result;
    if (!sink) return kResultInvalidArgument;
    sink_ = sink;
    core_->sinks.push_back(sink);
    // The API reports the cards already present as arrivals too.
    auto present = core_->devices;
    std::erase_if(present, [](const auto& device) { return !device->present; });
    auto core = core_;
    // The work is queued directly because the lock is already held here, and queueHotPlug would
    // take it again. The sink is captured weakly, so one that is gone by the time the work runs is
    // skipped.
    core_->hotPlugWork.push_back([core, weak = std::weak_ptr(sink), present] {
      auto target = weak.lock();
      if (!target) return;
      for (const auto& device : present) target->DeckLinkDeviceArrived(std::make_shared<SimulatedDevice>(core, device));
    });
    core_->hotPlugWake.notify_all();
    return kResultOk;
  }
  DeckLinkResult UninstallDeviceNotifications() override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(nullptr, "UninstallDeviceNotifications", {}); result != kResultOk) return result;
    auto mine = sink_.lock();
    // Sinks that no longer exist are swept out along with this one.
    std::erase_if(core_->sinks, [&](const auto& weak) {
      auto sink = weak.lock();
      return !sink || sink == mine;
    });
    sink_.reset();
    return kResultOk;
  }

 private:
  std::shared_ptr<SimulatedDeckLink::Core> core_;
  std::weak_ptr<DeviceNotificationSink> sink_;
};

}  // namespace

// The iterator and mode classes are local to this source file; this function and the next let the
// input side create them.
std::shared_ptr<DisplayModeIterator> makeSimulatedModeIterator(std::shared_ptr<SimulatedDeckLink::Core> core,
                                                               std::vector<SimulatedMode> modes) {
  return std::make_shared<SimulatedModeIterator>(std::move(core), std::move(modes));
}

std::shared_ptr<DisplayMode> makeSimulatedDisplayMode(std::shared_ptr<SimulatedDeckLink::Core> core,
                                                      SimulatedMode mode) {
  return std::make_shared<SimulatedDisplayMode>(std::move(core), std::move(mode));
}

namespace {

// Copies the description's optional fields into the attribute table, where GetInt and GetFlag
// look. An unset field leaves the table as it is. A persistentID of 0x61, for example, appears as
// value 97 under kPersistentID.
std::shared_ptr<DeviceState> makeDevice(SimulatedDeviceDescription description) {
  auto put = [&](ItemId id, const auto& value) {
    // A failure switch set on the item stays set.
    if (value) description.attributes[id].value = static_cast<std::int64_t>(*value);
  };
  put(item::kPersistentID, description.persistentID);
  put(item::kTopologicalID, description.topologicalID);
  put(item::kSubDeviceIndex, description.subDeviceIndex);
  put(item::kNumberOfSubDevices, description.subDeviceCount);
  put(item::kVideoOutputConnections, description.videoOutputConnections);
  put(item::kSupportsHDRMetadata, description.supportsHDRMetadata);
  put(item::kSupportsHighFrameRateTimecode, description.supportsHighFrameRateTimecode);
  put(item::kMaximumAudioChannels, description.maximumAudioChannels);
  put(item::kMaximumHDMIAudioChannels, description.maximumHDMIAudioChannels);
  auto state = std::make_shared<DeviceState>();
  // The move must come after the last `put`, which writes through a reference to the description.
  state->description = std::move(description);
  return state;
}

}  // namespace

// Body of the hot-plug thread. One thread runs the work in the order it was queued, so a card's
// arrival is reported before its later removal.
void SimulatedDeckLink::Core::runHotPlug() {
  std::unique_lock lock(mutex);
  while (true) {
    hotPlugWake.wait(lock, [&] { return stopping || !hotPlugWork.empty(); });
    // `stopping` alone doesn't end the loop: pending work is finished first, so reports already
    // queued still go out before the destructor's join returns.
    if (hotPlugWork.empty()) return;
    auto work = std::move(hotPlugWork.front());
    hotPlugWork.pop_front();
    // Set before unlocking. The queue is already one shorter, and waitForHotPlug would otherwise
    // take an empty queue for finished work.
    hotPlugBusy = true;
    // The work takes the lock itself and calls sinks, so it has to run unlocked.
    lock.unlock();
    work();
    lock.lock();
    hotPlugBusy = false;
    // Wakes waitForHotPlug, which sleeps on the same condition as this thread.
    hotPlugWake.notify_all();
  }
}

SimulatedDeckLink::SimulatedDeckLink() : core_(std::make_shared<Core>()) {
  // The thread borrows the core through a bare pointer, which holds because the destructor joins
  // it before letting the core go.
  core_->hotPlugThread = std::thread([core = core_.get()] { core->runHotPlug(); });
}

// Real time stops first, so that no clock move runs during the teardown. The lock isn't held over
// the join, since the hot-plug thread needs it to finish. Don't destroy the simulator from a sink:
// the sink may be on one of the threads joined here.
SimulatedDeckLink::~SimulatedDeckLink() {
  stopRealTime();
  {
    std::lock_guard lock(core_->mutex);
    // Set under the lock, so the thread can't test its condition, miss the change and then sleep
    // through the notification.
    core_->stopping = true;
  }
  core_->hotPlugWake.notify_all();
  core_->hotPlugThread.join();
  // Queued frames and sinks point back at the core: drop them, or handles
  // that outlive the simulator would keep the whole world alive.
  std::lock_guard lock(core_->mutex);
  for (auto& device : core_->devices) {
    device->queue.clear();
    device->completionSink.reset();
    device->inputSink.reset();
    device->previewSink.reset();
  }
  core_->sinks.clear();
}

std::shared_ptr<Discovery> SimulatedDeckLink::CreateDeckLinkDiscoveryInstance() {
  std::lock_guard lock(core_->mutex);
  if (core_->enter(nullptr, "CreateDeckLinkDiscoveryInstance", {}) != kResultOk) return nullptr;
  return std::make_shared<SimulatedDiscovery>(core_);
}

std::shared_ptr<Iterator> SimulatedDeckLink::CreateDeckLinkIteratorInstance() {
  std::lock_guard lock(core_->mutex);
  if (core_->enter(nullptr, "CreateDeckLinkIteratorInstance", {}) != kResultOk) return nullptr;
  auto present = core_->devices;
  // Unplugged cards stay in the core's list, so they have to be taken out of the copy.
  std::erase_if(present, [](const auto& device) { return !device->present; });
  return std::make_shared<SimulatedIterator>(core_, std::move(present));
}

std::shared_ptr<VideoConversion> SimulatedDeckLink::CreateVideoConversionInstance() {
  std::lock_guard lock(core_->mutex);
  // Null comes from an injected failure or from an API described without a converter; the caller
  // can't tell which.
  if (core_->enter(nullptr, "CreateVideoConversionInstance", {}) != kResultOk || !core_->conversionAvailable) {
    return nullptr;
  }
  return makeSimulatedConversion(core_);
}

// As on this platform's own ports: no preview entries.
std::shared_ptr<GpuScreenPreviewHelper> SimulatedDeckLink::CreateGpuScreenPreviewHelper() {
  // The call is journalled and the answer is null whatever the failure table holds, so callers
  // must manage without a preview.
  std::lock_guard lock(core_->mutex);
  core_->enter(nullptr, "CreateGpuScreenPreviewHelper", {});
  return nullptr;
}

std::shared_ptr<ScreenPreviewSink> SimulatedDeckLink::CreateDesktopScreenPreview(void* view) {
  std::lock_guard lock(core_->mutex);
  core_->enter(nullptr, "CreateDesktopScreenPreview", view ? "view" : "null");
  return nullptr;
}

// Adds a card without telling the sinks; one installed later hears of it as an arrival. The index
// names the card in the other calls and stays valid, since unplugging only marks the card as
// absent.
std::size_t SimulatedDeckLink::addDevice(SimulatedDeviceDescription description) {
  std::lock_guard lock(core_->mutex);
  core_->devices.push_back(makeDevice(std::move(description)));
  return core_->devices.size() - 1;
}

// Returns before the sinks have heard of the card, as they are told on the hot-plug thread;
// waitForHotPlug closes the gap.
std::size_t SimulatedDeckLink::plug(SimulatedDeviceDescription description) {
  auto state = makeDevice(std::move(description));
  std::size_t index = 0;
  {
    std::lock_guard lock(core_->mutex);
    core_->devices.push_back(state);
    index = core_->devices.size() - 1;
  }
  core_->queueHotPlug([core = core_, state] {
    std::vector<std::shared_ptr<DeviceNotificationSink>> sinks;
    {
      std::lock_guard lock(core->mutex);
      // Sinks are gathered when the work runs, not when the card was plugged. They are held
      // strongly from here on, so they live through the calls made after the lock is released.
      for (auto& weak : core->sinks)
        if (auto sink = weak.lock()) sinks.push_back(std::move(sink));
    }
    for (auto& sink : sinks) sink->DeckLinkDeviceArrived(std::make_shared<SimulatedDevice>(core, state));
  });
  return index;
}

// Stops the card and flushes its queue. Handles given out earlier keep the state alive and go on
// answering calls.
void SimulatedDeckLink::unplug(std::size_t device) {
  std::shared_ptr<DeviceState> state;
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(core_->mutex);
    // An unknown index or a card already unplugged does nothing, so a removal is reported once.
    if (device >= core_->devices.size() || !core_->devices[device]->present) return;
    state = core_->devices[device];
    state->present = false;
    state->running = false;
    core_->completeAll(*state, kFrameFlushed, deliveries);
  }
  core_->queueHotPlug([core = core_, state, shared = std::make_shared<std::vector<Delivery>>(std::move(deliveries))] {
    // Flushed frames go back before the removal is announced, so a sink has its frames again when
    // the card is reported gone.
    deliver(*shared);
    std::vector<std::shared_ptr<DeviceNotificationSink>> sinks;
    {
      std::lock_guard lock(core->mutex);
      for (auto& weak : core->sinks)
        if (auto sink = weak.lock()) sinks.push_back(std::move(sink));
    }
    for (auto& sink : sinks) sink->DeckLinkDeviceRemoved(std::make_shared<SimulatedDevice>(core, state));
  });
}

// Waits for both an empty queue and finished work. Never call it from a sink on the hot-plug
// thread: the work it belongs to keeps hotPlugBusy set, and the wait would not end.
void SimulatedDeckLink::waitForHotPlug() {
  std::unique_lock lock(core_->mutex);
  core_->hotPlugWake.wait(lock, [&] { return core_->hotPlugWork.empty() && !core_->hotPlugBusy; });
}

// Gives a handle without a journal entry, so fetching it doesn't show among the recorded calls. An
// unplugged card still gets one; an index past the end gives null.
std::shared_ptr<Device> SimulatedDeckLink::device(std::size_t index) {
  std::lock_guard lock(core_->mutex);
  if (index >= core_->devices.size()) return nullptr;
  return std::make_shared<SimulatedDevice>(core_, core_->devices[index]);
}

// The name must match the one passed to Core::enter. `after` calls succeed first: with 2, the
// third and later ones return `result` until clearFailures. The count starts here, runs over all
// devices together, and starts again when the same name is injected anew.
void SimulatedDeckLink::injectFailure(std::string_view call, DeckLinkResult result, int after) {
  std::lock_guard lock(core_->mutex);
  core_->failures[std::string(call)] = Failure{result, after, 0};
}

void SimulatedDeckLink::clearFailures() {
  std::lock_guard lock(core_->mutex);
  core_->failures.clear();
}

void SimulatedDeckLink::injectDrops(std::size_t device, int frames) {
  std::lock_guard lock(core_->mutex);
  // Adds to drops still pending. settle uses them up as frames complete, so they fall on frames in
  // display order; an unknown index is ignored.
  if (device < core_->devices.size()) core_->devices[device]->dropsPending += frames;
}

// Returns a copy, so calls made meanwhile on other threads don't disturb the reader.
std::vector<SimulatedJournalEntry> SimulatedDeckLink::journal() const {
  std::lock_guard lock(core_->mutex);
  return core_->journal;
}

std::vector<SimulatedJournalEntry> SimulatedDeckLink::callsNamed(std::string_view call) const {
  std::lock_guard lock(core_->mutex);
  std::vector<SimulatedJournalEntry> calls;
  for (const auto& entry : core_->journal)
    if (entry.call == call) calls.push_back(entry);
  return calls;
}

void SimulatedDeckLink::clearJournal() {
  std::lock_guard lock(core_->mutex);
  core_->journal.clear();
}

// Applies to frames that complete from now on and leaves earlier records as they are. It has no
// effect while keepAiredRecords is off, since no records are made then.
void SimulatedDeckLink::keepFrameBytes(bool keep) {
  std::lock_guard lock(core_->mutex);
  core_->keepBytes = keep;
}

// Null removes the watcher. Once this returns the former one gets no more calls, because those are
// made under the same lock.
void SimulatedDeckLink::setAirWatcher(std::shared_ptr<SimulatedAirWatcher> watcher) {
  std::lock_guard lock(core_->mutex);
  core_->airWatcher = std::move(watcher);
}

// With records on, aired frames and sound pile up for as long as the simulator lives, so a long
// run may want them off. The watcher and the completion sink are told either way.
void SimulatedDeckLink::keepAiredRecords(bool keep) {
  std::lock_guard lock(core_->mutex);
  core_->keepAired = keep;
}

// Lists frames in the order they completed, late and dropped ones included with their result.
// Flushed frames don't appear, as completeAll makes no record. An unknown index gives an empty
// list.
std::vector<SimulatedAiredFrame> SimulatedDeckLink::airedFrames(std::size_t device) const {
  std::lock_guard lock(core_->mutex);
  if (device >= core_->devices.size()) return {};
  return core_->devices[device]->aired;
}

// Keys are stream times in sample frames: at 48000 Hz the key 1920 is 40 ms. Each value holds one
// block's interleaved samples.
std::map<std::int64_t, std::vector<std::int32_t>> SimulatedDeckLink::airedAudio(std::size_t device) const {
  std::lock_guard lock(core_->mutex);
  if (device >= core_->devices.size()) return {};
  return core_->devices[device]->airedAudio;
}

}  // namespace qel::platform::decklink
