// The port's behaviour as the output code relies on it, run against the
// simulator in process and through the port library loaded at run time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/decklink/decklink_runtime.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace qel::platform::decklink {
namespace {

constexpr std::int64_t kMode360p60 = fourCC("hp60");
constexpr std::uint32_t k2vuy = fourCC("2vuy");
constexpr std::uint32_t kV210 = fourCC("v210");
constexpr std::uint32_t kR210 = fourCC("r210");

SimulatedDeviceDescription outputCard() {
  SimulatedDeviceDescription card;
  card.displayName = "Sim 4K";
  card.modelName = "Sim 4K Model";
  card.persistentID = 0x1A2B;
  card.subDeviceIndex = 0;
  card.maximumAudioChannels = 16;
  card.modes = {{kMode360p60, "640x360p60", 640, 360, 1000, 60000, kFieldDominanceProgressive},
                {fourCC("Hi50"), "1080i50", 1920, 1080, 1000, 25000, kFieldDominanceUpperFirst}};
  card.supports = [](std::int64_t, std::int64_t, std::uint32_t format, std::uint32_t) { return format != kR210; };
  card.audioFramesPerCall = 800;
  return card;
}

struct Port {
  std::shared_ptr<Api> api;
  SimulatedDeckLink* simulator = nullptr;
};

// How a conformance case gets its API.
enum class Route { inProcess, portLibrary };

Port makePort(Route route) {
  if (route == Route::inProcess) {
    auto simulator = std::make_shared<SimulatedDeckLink>();
    return {simulator, simulator.get()};
  }
  auto api = DeckLinkRuntime::loadPortLibrary(QEL_FAKE_DECKLINK);
  // The library's API is its simulator (a final class of the same build).
  return {api, api ? static_cast<SimulatedDeckLink*>(api.get()) : nullptr};
}

std::vector<std::shared_ptr<Device>> enumerate(Api& api) {
  std::vector<std::shared_ptr<Device>> devices;
  auto iterator = api.CreateDeckLinkIteratorInstance();
  std::shared_ptr<Device> device;
  while (iterator && iterator->Next(device) == kResultOk) devices.push_back(device);
  return devices;
}

class CompletionLog final : public FrameCompletionSink {
 public:
  DeckLinkResult ScheduledFrameCompleted(std::shared_ptr<MutableVideoFrame>, std::uint32_t result) noexcept override {
    std::lock_guard lock(mutex);
    results.push_back(result);
    if (onCompletion) onCompletion();
    changed.notify_all();
    return kResultOk;
  }
  DeckLinkResult ScheduledPlaybackHasStopped() noexcept override { return kResultOk; }
  std::vector<std::uint32_t> take() {
    std::lock_guard lock(mutex);
    return std::exchange(results, {});
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return results.size() >= count; });
  }
  std::function<void()> onCompletion;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> results;
};

class DeckLinkPortConformance : public testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    port_ = makePort(GetParam());
    ASSERT_TRUE(port_.api);
    card_ = sim().addDevice(outputCard());
    device_ = enumerate(api()).at(0);
    output_ = device_->QueryOutput();
    ASSERT_TRUE(output_);
  }
  Api& api() { return *port_.api; }
  SimulatedDeckLink& sim() { return *port_.simulator; }

  std::shared_ptr<MutableVideoFrame> frame(std::uint32_t format = k2vuy) {
    std::int64_t rowBytes = 0;
    EXPECT_EQ(output_->RowBytesForPixelFormat(format, 640, rowBytes), kResultOk);
    std::shared_ptr<MutableVideoFrame> made;
    EXPECT_EQ(output_->CreateVideoFrame(640, 360, rowBytes, format, 0, made), kResultOk);
    return made;
  }
  void startVideo(const std::shared_ptr<FrameCompletionSink>& sink) {
    ASSERT_EQ(output_->SetScheduledFrameCompletionCallback(sink), kResultOk);
    ASSERT_EQ(output_->EnableVideoOutput(kMode360p60, 0), kResultOk);
  }
  void schedule(std::int64_t index) {
    ASSERT_EQ(output_->ScheduleVideoFrame(frame(), index * 1000, 1000, 60000), kResultOk);
  }

  Port port_;
  std::size_t card_ = 0;
  std::shared_ptr<Device> device_;
  std::shared_ptr<Output> output_;
};

TEST_P(DeckLinkPortConformance, EnumeratesCardsWithStableIdentityAndAnswersAttributes) {
  auto second = outputCard();
  second.displayName = "\xFFSim";
  second.hasOutput = false;
  second.hasInput = true;
  second.attributes[item::kPersistentID].fails = true;
  sim().addDevice(second);
  const auto first = enumerate(api());
  const auto again = enumerate(api());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].get(), again[0].get());              // new handles...
  EXPECT_EQ(first[0]->identity(), again[0]->identity());  // ...of the same card
  EXPECT_NE(first[0]->identity(), first[1]->identity());

  std::string name;
  EXPECT_EQ(first[1]->GetDisplayName(name), kResultOk);
  EXPECT_EQ(name, "\xFFSim");  // bytes as the card gives them
  EXPECT_FALSE(first[1]->QueryOutput());
  EXPECT_TRUE(first[1]->HasInput());
  EXPECT_FALSE(first[1]->QueryLegacyAttributes());

  auto attributes = first[0]->QueryProfileAttributes();
  ASSERT_TRUE(attributes);
  std::int64_t value = 0;
  EXPECT_EQ(attributes->GetInt(item::kPersistentID, value), kResultOk);
  EXPECT_EQ(value, 0x1A2B);
  EXPECT_NE(first[1]->QueryProfileAttributes()->GetInt(item::kPersistentID, value), kResultOk);
  EXPECT_NE(attributes->GetInt(item::kSupportedDynamicRange, value), kResultOk);  // never described

  sim().injectFailure("GetModelName", kResultFail, 1);
  EXPECT_EQ(first[0]->GetModelName(name), kResultOk);
  EXPECT_EQ(first[0]->GetModelName(name), kResultFail);
  EXPECT_EQ(sim().callsNamed("GetModelName").size(), 2u);
  sim().injectFailure("CreateDeckLinkIteratorInstance", kResultFail);
  EXPECT_FALSE(api().CreateDeckLinkIteratorInstance());
}

TEST_P(DeckLinkPortConformance, ListsModesAndChecksSupport) {
  std::shared_ptr<DisplayModeIterator> iterator;
  ASSERT_EQ(output_->GetDisplayModeIterator(iterator), kResultOk);
  std::vector<std::string> names;
  std::shared_ptr<DisplayMode> mode;
  while (iterator->Next(mode) == kResultOk) {
    std::string name;
    mode->GetName(name);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"640x360p60", "1080i50"}));

  const struct {
    std::int64_t mode;
    std::uint32_t format;
    bool supported;
  } cases[] = {{kMode360p60, k2vuy, true}, {kMode360p60, kR210, false}, {fourCC("none"), k2vuy, false}};
  for (const auto& c : cases) {
    std::int64_t actual = -1;
    bool supported = !c.supported;
    EXPECT_EQ(output_->DoesSupportVideoMode(1, c.mode, c.format, 0, 0, actual, supported), kResultOk);
    EXPECT_EQ(supported, c.supported) << c.mode << " " << c.format;
  }
  const auto calls = sim().callsNamed("DoesSupportVideoMode");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].device, "Sim 4K");
}

TEST_P(DeckLinkPortConformance, FramesUseTheCardsRowBytesAndKeepTheirBytesAndTimecodes) {
  const struct {
    std::uint32_t format;
    std::int64_t width;
    std::int64_t rowBytes;
  } cases[] = {{kV210, 1920, 5120}, {kV210, 1280, 3456}, {k2vuy, 640, 1280}, {kR210, 1920, 7680}, {kR210, 100, 512}};
  for (const auto& c : cases) {
    std::int64_t rowBytes = 0;
    EXPECT_EQ(output_->RowBytesForPixelFormat(c.format, c.width, rowBytes), kResultOk);
    EXPECT_EQ(rowBytes, c.rowBytes) << c.width;
  }
  std::shared_ptr<MutableVideoFrame> tooNarrow;
  EXPECT_NE(output_->CreateVideoFrame(640, 360, 100, k2vuy, 0, tooNarrow), kResultOk);
  EXPECT_FALSE(tooNarrow);

  auto made = frame();
  auto buffer = made->QueryVideoBuffer();
  ASSERT_TRUE(buffer);
  void* bytes = nullptr;
  EXPECT_NE(buffer->GetBytes(bytes), kResultOk);  // outside an access
  ASSERT_EQ(buffer->StartAccess(kBufferAccessWrite), kResultOk);
  ASSERT_EQ(buffer->GetBytes(bytes), kResultOk);
  static_cast<std::uint8_t*>(bytes)[made->GetRowBytes() * 360 - 1] = 0x5A;
  ASSERT_EQ(buffer->EndAccess(kBufferAccessWrite), kResultOk);
  EXPECT_EQ(made->SetTimecodeFromComponents(fourCC("rpv1"), 1, 2, 3, 4, 0), kResultOk);
  EXPECT_EQ(made->QueryMetadataExtensions()->SetInt(fourCC("eotf"), 2), kResultOk);

  sim().keepFrameBytes(true);
  auto sink = std::make_shared<CompletionLog>();
  startVideo(sink);
  ASSERT_EQ(output_->ScheduleVideoFrame(made, 0, 1000, 60000), kResultOk);
  ASSERT_EQ(output_->StartScheduledPlayback(0, 60000, 1.0), kResultOk);
  sim().advance(1000, 60000);
  const auto aired = sim().airedFrames(card_);
  ASSERT_EQ(aired.size(), 1u);
  EXPECT_EQ(aired[0].bytes.back(), 0x5A);
  EXPECT_EQ(aired[0].timecodes.at(fourCC("rpv1")), (SimulatedTimecode{1, 2, 3, 4, 0}));
  EXPECT_EQ(aired[0].metadata.at(fourCC("eotf")), 2.0);
}

TEST_P(DeckLinkPortConformance, CompletesFramesOnTheVirtualClockWithEachResult) {
  auto sink = std::make_shared<CompletionLog>();
  startVideo(sink);
  for (int index = 0; index < 3; ++index) schedule(index);
  std::uint32_t buffered = 0;
  std::int64_t streamTime = -1;
  double speed = 0;
  EXPECT_NE(output_->GetScheduledStreamTime(60000, streamTime, speed), kResultOk);  // not running yet
  sim().advance(5000, 60000);  // the clock does not move frames before playback starts
  EXPECT_TRUE(sink->take().empty());
  ASSERT_EQ(output_->StartScheduledPlayback(0, 60000, 1.0), kResultOk);

  sim().advance(999, 60000);
  EXPECT_TRUE(sink->take().empty());
  sim().advance(1, 60000);
  EXPECT_EQ(sink->take(), std::vector<std::uint32_t>{kFrameCompleted});
  EXPECT_EQ(output_->GetBufferedVideoFrameCount(buffered), kResultOk);
  EXPECT_EQ(buffered, 2u);
  EXPECT_EQ(output_->GetScheduledStreamTime(60000, streamTime, speed), kResultOk);
  EXPECT_EQ(streamTime, 1000);
  EXPECT_EQ(output_->GetScheduledStreamTime(30000, streamTime, speed), kResultOk);
  EXPECT_EQ(streamTime, 500);

  sim().injectDrops(card_, 1);
  sim().advance(1000, 60000);
  EXPECT_EQ(sink->take(), std::vector<std::uint32_t>{kFrameDropped});
  schedule(1);  // its slot has begun already
  sim().advance(1000, 60000);
  EXPECT_EQ(sink->take(), (std::vector<std::uint32_t>{kFrameDisplayedLate, kFrameCompleted}));

  schedule(10);
  schedule(11);
  ASSERT_EQ(output_->StopScheduledPlayback(0, nullptr, 0), kResultOk);
  // Flushed frames are reported on the card's thread, after the call.
  ASSERT_TRUE(sink->waitFor(2));
  EXPECT_EQ(sink->take(), (std::vector<std::uint32_t>{kFrameFlushed, kFrameFlushed}));
  EXPECT_EQ(output_->GetBufferedVideoFrameCount(buffered), kResultOk);
  EXPECT_EQ(buffered, 0u);
  EXPECT_EQ(sim().airedFrames(card_).size(), 4u);
}

TEST_P(DeckLinkPortConformance, AudioHonoursTheCapPrerollAndFlush) {
  auto sink = std::make_shared<CompletionLog>();
  startVideo(sink);
  ASSERT_EQ(output_->EnableAudioOutput(48000, 32, 2, 0), kResultOk);
  ASSERT_EQ(output_->BeginAudioPreroll(), kResultOk);
  std::vector<std::int32_t> samples(2 * 1000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int32_t>(i);
  std::uint32_t written = 0;
  ASSERT_EQ(output_->ScheduleAudioSamples(samples.data(), 1000, 0, 48000, written), kResultOk);
  EXPECT_EQ(written, 800u);  // the card's cap per call
  ASSERT_EQ(output_->ScheduleAudioSamples(samples.data() + 1600, 200, 800, 48000, written), kResultOk);
  EXPECT_EQ(written, 200u);
  std::uint32_t buffered = 0;
  EXPECT_EQ(output_->GetBufferedAudioSampleFrameCount(buffered), kResultOk);
  EXPECT_EQ(buffered, 1000u);

  schedule(0);
  EXPECT_NE(output_->StartScheduledPlayback(0, 60000, 1.0), kResultOk);  // still prerolling
  ASSERT_EQ(output_->EndAudioPreroll(), kResultOk);
  ASSERT_EQ(output_->StartScheduledPlayback(0, 60000, 1.0), kResultOk);
  sim().advance(1000, 60000);  // 800 sample frames of time: the first block is on air
  const auto aired = sim().airedAudio(card_);
  ASSERT_EQ(aired.size(), 1u);
  EXPECT_EQ(aired.at(0).size(), 1600u);
  EXPECT_EQ(aired.at(0)[1599], 1599);

  ASSERT_EQ(output_->ScheduleAudioSamples(samples.data(), 400, 5000, 48000, written), kResultOk);
  ASSERT_EQ(output_->FlushBufferedAudioSamples(), kResultOk);
  EXPECT_EQ(output_->GetBufferedAudioSampleFrameCount(buffered), kResultOk);
  EXPECT_EQ(buffered, 0u);
  sim().advance(60000, 60000);
  EXPECT_EQ(sim().airedAudio(card_).size(), 1u);  // flushed samples never play

  sim().injectFailure("ScheduleAudioSamples", kResultFail);
  EXPECT_EQ(output_->ScheduleAudioSamples(samples.data(), 10, 9000, 48000, written), kResultFail);
  EXPECT_EQ(written, 0u);
}

// Keeps what a watcher is shown: each frame's time, result and last byte,
// each audio block's time and samples.
class AirLog final : public SimulatedAirWatcher {
 public:
  struct Frame {
    std::int64_t displayTime = 0;
    std::uint32_t result = 0;
    std::int64_t width = 0;
    std::size_t byteCount = 0;
    std::uint8_t lastByte = 0;
    bool carriedBytes = false;
  };
  void frameAired(std::size_t, const SimulatedAiredFrame& frame, const Picture& picture) override {
    frames.push_back({frame.displayTime, frame.result, picture.width, picture.bytes.size(),
                      picture.bytes.empty() ? std::uint8_t{0} : picture.bytes.back(), !frame.bytes.empty()});
  }
  void audioAired(std::size_t, std::int64_t streamTime, std::uint32_t sampleRate, std::uint32_t channels,
                  std::span<const std::int32_t> samples) override {
    audio.push_back({streamTime, sampleRate, channels, std::vector<std::int32_t>(samples.begin(), samples.end())});
  }
  struct Audio {
    std::int64_t streamTime = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::vector<std::int32_t> samples;
  };
  std::vector<Frame> frames;
  std::vector<Audio> audio;
};

TEST_P(DeckLinkPortConformance, AWatcherSeesWhatAirsWhileNothingIsKeptForItsReaders) {
  auto log = std::make_shared<AirLog>();
  sim().setAirWatcher(log);
  sim().keepAiredRecords(false);
  sim().keepFrameBytes(true);  // kept records stay off all the same
  auto sink = std::make_shared<CompletionLog>();
  startVideo(sink);
  ASSERT_EQ(output_->EnableAudioOutput(48000, 32, 2, 0), kResultOk);

  auto marked = frame();
  auto buffer = marked->QueryVideoBuffer();
  void* bytes = nullptr;
  ASSERT_EQ(buffer->StartAccess(kBufferAccessWrite), kResultOk);
  ASSERT_EQ(buffer->GetBytes(bytes), kResultOk);
  static_cast<std::uint8_t*>(bytes)[marked->GetRowBytes() * 360 - 1] = 0x5A;
  ASSERT_EQ(buffer->EndAccess(kBufferAccessWrite), kResultOk);
  ASSERT_EQ(output_->ScheduleVideoFrame(marked, 0, 1000, 60000), kResultOk);
  schedule(1);
  const std::vector<std::int32_t> samples{1, -1, 2, -2, 3, -3};
  std::uint32_t written = 0;
  ASSERT_EQ(output_->ScheduleAudioSamples(samples.data(), 3, 10, 48000, written), kResultOk);
  ASSERT_EQ(output_->ScheduleAudioSamples(samples.data(), 3, 900, 48000, written), kResultOk);
  ASSERT_EQ(output_->StartScheduledPlayback(0, 60000, 1.0), kResultOk);

  // One frame's time: the first frame and the block that starts inside it.
  sim().advance(1000, 60000);
  ASSERT_EQ(log->frames.size(), 1u);
  EXPECT_EQ(log->frames[0].displayTime, 0);
  EXPECT_EQ(log->frames[0].result, kFrameCompleted);
  EXPECT_EQ(log->frames[0].width, 640);
  EXPECT_EQ(log->frames[0].byteCount, std::size_t(marked->GetRowBytes() * 360));
  EXPECT_EQ(log->frames[0].lastByte, 0x5A);
  EXPECT_FALSE(log->frames[0].carriedBytes);  // the bytes are the picture's view, not a copy
  ASSERT_EQ(log->audio.size(), 1u);
  EXPECT_EQ(log->audio[0].streamTime, 10);
  EXPECT_EQ(log->audio[0].sampleRate, 48000u);
  EXPECT_EQ(log->audio[0].channels, 2u);
  EXPECT_EQ(log->audio[0].samples, samples);

  sim().advance(1000, 60000);
  EXPECT_EQ(log->frames.size(), 2u);
  EXPECT_EQ(log->audio.size(), 2u);
  EXPECT_TRUE(sim().airedFrames(card_).empty());
  EXPECT_TRUE(sim().airedAudio(card_).empty());

  // Without a watcher and with records kept again, the readers see the rest.
  sim().setAirWatcher(nullptr);
  sim().keepAiredRecords(true);
  schedule(2);
  sim().advance(1000, 60000);
  EXPECT_EQ(log->frames.size(), 2u);
  EXPECT_EQ(sim().airedFrames(card_).size(), 1u);
}

class NotificationLog final : public DeviceNotificationSink {
 public:
  DeckLinkResult DeckLinkDeviceArrived(std::shared_ptr<Device> device) noexcept override { return note("+", *device); }
  DeckLinkResult DeckLinkDeviceRemoved(std::shared_ptr<Device> device) noexcept override { return note("-", *device); }
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;

 private:
  DeckLinkResult note(const char* sign, Device& device) {
    std::string name;
    device.GetDisplayName(name);
    events.push_back(sign + name);
    threads.push_back(std::this_thread::get_id());
    return kResultOk;
  }
};

TEST_P(DeckLinkPortConformance, HotPlugIsReportedFromTheCardsOwnThread) {
  auto discovery = api().CreateDeckLinkDiscoveryInstance();
  ASSERT_TRUE(discovery);
  auto sink = std::make_shared<NotificationLog>();
  ASSERT_EQ(discovery->InstallDeviceNotifications(sink), kResultOk);
  auto card = outputCard();
  card.displayName = "Plugged";
  const auto plugged = sim().plug(card);
  sim().unplug(plugged);
  sim().waitForHotPlug();
  // Cards already present are reported as arrivals when notifications start.
  EXPECT_EQ(sink->events, (std::vector<std::string>{"+Sim 4K", "+Plugged", "-Plugged"}));
  for (const auto& thread : sink->threads) EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(enumerate(api()).size(), 1u);

  ASSERT_EQ(discovery->UninstallDeviceNotifications(), kResultOk);
  sim().plug(card);
  sim().waitForHotPlug();
  EXPECT_EQ(sink->events.size(), 3u);
}

TEST_P(DeckLinkPortConformance, ACompletionHandlerMayCallBackIn) {
  auto sink = std::make_shared<CompletionLog>();
  std::atomic<int> calls{0};
  sink->onCompletion = [&] {
    std::uint32_t buffered = 0;
    output_->GetBufferedVideoFrameCount(buffered);
    if (calls++ < 3) output_->ScheduleVideoFrame(frame(), (10 + calls) * 1000, 1000, 60000);
  };
  startVideo(sink);
  schedule(0);
  ASSERT_EQ(output_->StartScheduledPlayback(0, 60000, 1.0), kResultOk);
  auto done = std::async(std::launch::async, [&] {
    sim().advance(1000, 60000);
    output_->StopScheduledPlayback(0, nullptr, 0);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "deadlock";
  ASSERT_TRUE(sink->waitFor(2));
  sim().waitForHotPlug();
}

TEST_P(DeckLinkPortConformance, RealTimePlaybackCompletesOnItsOwnThread) {
  auto sink = std::make_shared<CompletionLog>();
  startVideo(sink);
  schedule(0);
  schedule(1);
  ASSERT_EQ(output_->StartScheduledPlayback(0, 60000, 1.0), kResultOk);
  sim().startRealTime();
  ASSERT_TRUE(sink->waitFor(2));
  sim().stopRealTime();
  EXPECT_EQ(sink->take(), (std::vector<std::uint32_t>{kFrameCompleted, kFrameCompleted}));
}

INSTANTIATE_TEST_SUITE_P(Routes, DeckLinkPortConformance, testing::Values(Route::inProcess, Route::portLibrary),
                         [](const auto& info) { return info.param == Route::inProcess ? "InProcess" : "PortLibrary"; });

}  // namespace
}  // namespace qel::platform::decklink
