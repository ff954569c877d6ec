/*
 * Carries out the tool's commands: printing the output cards and their modes, running a generated
 * test signal on one card, printing a self-check report as JSON, and sending colour bars with a
 * tone over NDI. The listing and the test signal ask for the same device list, so a place and mode
 * name printed by the one are what the other looks up. The test signal's generator does its own
 * scheduling while the loop here waits and reports; the NDI command paces every frame from its own
 * loop. Both loops end on an optional deadline or through StopSignals.
 */
#include "outputs/outputs_commands.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/decklink_output_software_qualification.hpp"
#include "capture/decklink_rational_cadence.hpp"
#include "capture/output_test_generator.hpp"
#include "capture/qel_ndi_color_info_xml.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "capture/qel_ndi_sender.hpp"
#include "capture/tone_generator.hpp"
#include "outputs/air_record.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::tools::outputs {

namespace {

using Clock = std::chrono::steady_clock;

// Only prints, to stderr: the caller still has to return its own exit status. Stdout stays free
// for the listing, the statistics and the JSON.
void fail(const std::string& message) { std::fprintf(stderr, "qel_outputs: %s\n", message.c_str()); }

std::string connectionNames(const capture::QELDeckLinkDevice& device) {
  std::string names;
  for (const auto& [name, bits] : capture::DeckLinkOutputDevice::outputConnections(device)) {
    // The separator is added only when a name is already there, so "SDI" and then "HDMI" give
    // "SDI, HDMI" with no leading comma.
    names += names.empty() ? std::string(name) : ", " + std::string(name);
  }
  return names.empty() ? "none reported" : names;
}

// The time left until `deadline`, a second at most: statistics go out once
// a second and a stop signal is seen within one.
std::chrono::nanoseconds nextWait(std::optional<Clock::time_point> deadline) {
  const std::chrono::nanoseconds second = std::chrono::seconds(1);
  if (!deadline) return second;
  // With 5 s left this gives 1 s, with 0.3 s left 0.3 s. A deadline that has just passed gives a
  // negative value, which StopSignals::waitFor raises to 1 ns, so the caller still looks for a
  // signal once before its loop condition sees the deadline.
  return std::min(second, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()));
}

}  // namespace

int listOutputs() {
  const auto devices = capture::DeckLinkOutputDevice::availableOutputDevices();
  // An empty list is a valid answer, so the status is 0 and not a failure.
  if (devices.empty()) {
    std::printf("no DeckLink output cards (without the card's driver, try --simulated)\n");
    return 0;
  }
  // The number printed is the one --device takes, so the devices must stay in the order
  // availableOutputDevices gives them.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& device = devices[i];
    std::printf("%zu: %s (%s)\n", i, device.displayName().c_str(), device.modelName().c_str());
    std::printf("   connectors: %s\n", connectionNames(device).c_str());
    std::printf("   HDR metadata: %s, audio channels: %d\n", device.supportsHDRMetadata() ? "yes" : "no",
                device.maximumAudioChannels());
    for (const auto& mode : capture::DeckLinkOutputDevice::supportedDisplayModes(device)) {
      // The exact fraction stands beside the rounded rate because %.4g keeps four digits:
      // 24000/1001 shows as 23.98.
      std::printf("   %-12s %dx%d %d/%d (%.4g fps)%s\n", mode.name.c_str(), mode.width, mode.height,
                  mode.frameRateNumerator, mode.frameRateDenominator, mode.frameRate(),
                  mode.isProgressive ? "" : " interlaced");
    }
  }
  return 0;
}

// Checks the card and the mode first (status 2), then starts the generator, reports until
// something ends the run, stops, and writes the record last. A failed start, a scheduling failure
// during the run and a record that cannot be written all give status 1.
int runTestSignal(const OutputsOptions& options, StopSignals& stop,
                  const std::shared_ptr<platform::decklink::SimulatedDeckLink>& simulated) {
  const auto devices = capture::DeckLinkOutputDevice::availableOutputDevices();
  // The parser has already limited the number to 0 to 63, so only the upper end is checked. With
  // one card, 1 is refused; with no card, even the default 0 is.
  if (options.device >= static_cast<std::int64_t>(devices.size())) {
    fail("no output card " + std::to_string(options.device) + " (list shows " + std::to_string(devices.size()) +
         ")");
    return 2;
  }
  const auto& device = devices[static_cast<std::size_t>(options.device)];
  const auto modes = capture::DeckLinkOutputDevice::supportedDisplayModes(device);
  // The name must match exactly, case included. The result points into `modes`, which therefore
  // has to live until the record layout at the end has been filled in.
  const auto mode = std::ranges::find(modes, options.mode, &capture::QELDisplayMode::name);
  if (mode == modes.end()) {
    fail("the card has no mode \"" + options.mode + "\" (list shows its modes)");
    return 2;
  }

  const capture::OutputTestGenerator::Config config{.displayMode = mode->displayMode,
                                                    .width = mode->width,
                                                    .height = mode->height,
                                                    .frameRateNumerator = mode->frameRateNumerator,
                                                    .frameRateDenominator = mode->frameRateDenominator,
                                                    .pixelFormat = options.pixelFormat,
                                                    .connection = 0,
                                                    .pattern = options.pattern,
                                                    .audio = options.audio,
                                                    .audioChannels = options.channels,
                                                    .hdr = options.hdr,
                                                    .motionOverlay = options.overlay,
                                                    .embeddedTimecodeMode = options.timecode};
  // Frame bytes are kept only when a record will be written from them, and this is asked for
  // before the generator starts so that the first frames count too.
  if (simulated && options.record) simulated->keepFrameBytes(true);
  if (simulated) simulated->startRealTime();

  auto generator = capture::OutputTestGenerator::create(config, device);
  // Written by the failure handler and read by the loop, atomic because the handler may be called
  // on another thread. It also decides the exit status at the end.
  std::atomic<bool> failed = false;
  // Set before start(), so that a failure among the very first frames already finds its handler.
  generator->setOnFailure([&failed](const capture::OutputTestGenerator::Error& error) {
    std::fprintf(stderr, "qel_outputs: scheduling stopped: %s\n", capture::describe(error).c_str());
    failed = true;
  });
  if (auto started = generator->start(); !started) {
    fail("the test signal did not start: " + capture::describe(started.error()));
    return 1;
  }
  std::printf("test signal on %s: %s, %s%s\n", device.displayName().c_str(), mode->name.c_str(),
              std::string(capture::title(options.pattern)).c_str(), options.overlay ? " with overlay" : "");
  std::fflush(stdout);

  const auto began = Clock::now();
  // Without --seconds there is no deadline, and the loop runs until a signal or a failure.
  const std::optional<Clock::time_point> deadline =
      options.seconds ? std::optional(began + std::chrono::seconds(*options.seconds)) : std::nullopt;
  while (!failed && !(deadline && Clock::now() >= *deadline)) {
    // The wait comes before the report, so --seconds 3 prints at about 1, 2 and 3 seconds. A
    // signal leaves at once without another statistics line; a failure is noticed when the current
    // wait is over, within a second.
    if (stop.waitFor(nextWait(deadline))) break;
    const auto s = generator->outputStatistics();
    // There may be no stream time to give, and the line then shows 0.000.
    const auto streamTime = generator->hardwareStreamTime();
    std::printf("scheduled %llu dropped %llu late %llu buffered %llu stream time %.3f s\n",
                static_cast<unsigned long long>(s.scheduled), static_cast<unsigned long long>(s.dropped),
                static_cast<unsigned long long>(s.late), static_cast<unsigned long long>(s.buffered),
                streamTime ? streamTime->seconds() : 0.0);
    std::fflush(stdout);
  }
  // Read before stop(), so that the totals describe the running output whatever stopping does to
  // the counters. The record and the closing line both use this one copy.
  const auto statistics = generator->outputStatistics();
  generator->stop();
  if (simulated) simulated->stopRealTime();

  if (simulated && options.record) {
    // Filled in after the generator and the simulated clock have stopped. With --audio off the
    // layout says 0 channels, although options.channels still holds its default of 2.
    const AirRecordLayout layout{
        .width = mode->width,
        .height = mode->height,
        .rowBytes = platform::decklink::simulatedRowBytes(static_cast<std::uint32_t>(options.pixelFormat), mode->width),
        .pixelFormat = static_cast<std::uint32_t>(options.pixelFormat),
        .channels = options.audio == capture::OutputTestAudio::off ? 0 : options.channels,
        .frameRateNumerator = mode->frameRateNumerator,
        .frameRateDenominator = mode->frameRateDenominator};
    if (auto written = writeAirRecord(*options.record, *simulated, layout, statistics); !written) {
      fail(written.error());
      return 1;
    }
  }
  std::printf("stopped: scheduled %llu dropped %llu late %llu\n",
              static_cast<unsigned long long>(statistics.scheduled),
              static_cast<unsigned long long>(statistics.dropped), static_cast<unsigned long long>(statistics.late));
  return failed ? 1 : 0;
}

// A report with a failed check is still printed before status 1 is returned, so the reader can see
// which check it was. Only a report that cannot be turned into JSON leaves stdout empty.
int runSelfCheck() {
  const auto report = capture::DeckLinkOutputSoftwareQualification::run();
  const auto text = platform::dumpJson(report.toJson());
  if (!text) {
    fail("the report could not be written as JSON");
    return 1;
  }
  std::printf("%s\n", text->c_str());
  return report.allChecksPassed() ? 0 : 1;
}

// Sends one unchanging picture again for each frame, together with the stretch of tone that
// belongs to that frame. The runtime, the picture and the sender must all be ready before the
// loop; if one of them fails, the status is 1.
int runNDITest(const OutputsOptions& options, StopSignals& stop) {
  constexpr std::int32_t kNumerator = 60000;
  constexpr std::int32_t kDenominator = 1001;
  constexpr std::int64_t kSampleRate = 48000;
  constexpr int kBars = 0;  // 100 % colour bars

  auto& manager = capture::QELNDIManager::shared();
  if (!manager.initialize()) {
    fail("no NDI runtime: " + manager.loadError().value_or("not found"));
    return 1;
  }
  auto* converter = capture::QELGpuConverter::sharedConverter();
  const bool pq = options.hdr == capture::OutputTestHDR::pq;
  // A missing converter and a pattern that could not be made both end as null, so one check covers
  // them.
  auto bars = converter ? converter->generateTestPattern(kBars, options.width, options.height, pq, false, pq) : nullptr;
  if (!bars) {
    fail("the colour bars could not be made");
    return 1;
  }
  auto sender = capture::QELNDISender::create(options.sourceName);
  if (auto started = sender->start(); !started) {
    fail("the NDI sender did not start: " + started.error().description);
    return 1;
  }
  // Made once, since the colour description is the same for every frame. It has to follow the same
  // `pq` flag as the bars, or receivers would be told the wrong colours.
  const std::string metadata = pq ? capture::QELNDIHDRColorInfoXML(true)
                                  : capture::QELNDIColorInfoXML("bt_709", "bt_709", "bt_709", false);
  std::printf("sending \"%s\" over NDI: %dx%d at 60000/1001, %s colour bars and a 1 kHz tone\n",
              options.sourceName.c_str(), options.width, options.height, pq ? "PQ" : "SDR");
  std::fflush(stdout);

  const capture::DeckLinkRationalCadence cadence(kNumerator, kDenominator);
  const capture::ToneGenerator tone(capture::OutputTestAudio::tone1k, 2);
  std::vector<float> block;
  const auto began = Clock::now();
  const std::optional<Clock::time_point> deadline =
      options.seconds ? std::optional(began + std::chrono::seconds(*options.seconds)) : std::nullopt;
  std::int64_t frame = 0;
  std::int64_t samples = 0;
  auto nextReport = began + std::chrono::seconds(1);
  while (!(deadline && Clock::now() >= *deadline)) {
    // The time is kept as an exact fraction: frame 60 is at 60060/60000, which is 1.001 s.
    const platform::MediaTime timestamp(frame * kDenominator, kNumerator);
    sender->sendVideoFrame(bars, timestamp, kNumerator, kDenominator, metadata);
    // A frame lasts 48000 * 1001 / 60000 = 800.8 samples, so no fixed whole count would fit.
    // Asking for the range by frame number lets the counts vary; five frames span 4004 samples.
    const auto [start, end] = cadence.sampleRange(frame, kSampleRate);
    tone.render(start, end, block);
    // The length counts samples per channel, not single floats. The channel count of 2 must agree
    // with the one the tone generator was made with.
    sender->sendAudioSamplesInterleaved(block.data(), static_cast<std::int32_t>(end - start), 2,
                                        static_cast<std::int32_t>(kSampleRate), platform::MediaTime(start, 48000));
    samples += end - start;
    // Counted before the due time is worked out, so the wait runs up to the next frame: after the
    // first one it ends 16,683,333 ns after `began`.
    ++frame;
    const auto due = began + std::chrono::nanoseconds(frame * kDenominator * 1'000'000'000 / kNumerator);
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now());
    // Cut to the deadline, so that --seconds does not run over by the rest of a frame.
    if (deadline) wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()));
    if (wait > std::chrono::nanoseconds::zero() && stop.waitFor(wait)) break;
    // A late loop does not pause but sends the next frame at once to catch up. It still looks for
    // a signal with the shortest wait, or a sender that stays late could not be stopped.
    if (wait <= std::chrono::nanoseconds::zero() && stop.waitFor(std::chrono::nanoseconds(1))) break;
    if (Clock::now() >= nextReport) {
      std::printf("sent %lld frames, %d receivers\n", static_cast<long long>(frame), sender->connectionCount());
      std::fflush(stdout);
      // Moved on by a second from the last due report, not from now, so small delays do not shift
      // the later ones.
      nextReport += std::chrono::seconds(1);
    }
  }
  sender->stop();
  std::printf("stopped: sent %lld video frames and %lld audio sample frames\n", static_cast<long long>(frame),
              static_cast<long long>(samples));
  return 0;
}

}  // namespace qel::tools::outputs
