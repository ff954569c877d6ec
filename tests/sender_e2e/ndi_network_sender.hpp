// The sender's side of a network source on the stand-in NDI runtime, in
// real time from a thread of its own: a grey 8-bit 4:2:2 picture whose
// colour element declares BT.2020 with HLG, with its timecode from ten
// o'clock, and its planar 440 Hz sound, every 40 ms (25 frames/s), queued
// in the runtime for whichever receiver captures next.
//
// Thread note: start and stop from the test thread; stop joins.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "capture/qel_ndi_color_info_xml.hpp"
#include "fake_ndi/fake_ndi_client.hpp"
#include "platform/ndi/ndi_records.hpp"

namespace qel::transport::sender_e2e {

class NdiNetworkSender {
 public:
  static constexpr std::int32_t kSamplesPerFrame = 48'000 / 25;
  static constexpr std::int64_t kTicksPerFrame = 10'000'000 / 25;  // NDI time is in 100 ns
  static constexpr std::int64_t kTenOClock = 10LL * 3600 * 10'000'000;

  explicit NdiNetworkSender(const test::FakeNdiClient& runtime, std::int32_t width = 320, std::int32_t height = 180)
      : runtime_(runtime), width_(width), height_(height) {}
  ~NdiNetworkSender() { stop(); }
  NdiNetworkSender(const NdiNetworkSender&) = delete;
  NdiNetworkSender& operator=(const NdiNetworkSender&) = delete;

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    // Grey in 'UYVY': Cb Y Cr Y.
    std::vector<std::uint8_t> picture(std::size_t(width_) * 2 * std::size_t(height_));
    for (std::size_t i = 0; i < picture.size(); i += 4) {
      picture[i] = 128;
      picture[i + 1] = 120;
      picture[i + 2] = 128;
      picture[i + 3] = 120;
    }
    const std::string colour = capture::QELNDIHDRColorInfoXML(false);
    std::vector<float> sound(std::size_t{kSamplesPerFrame} * 2);
    auto next = std::chrono::steady_clock::now();
    for (std::int64_t frame = 0; running_; ++frame) {
      platform::NDIVideoFrameV2 video;
      video.width = width_;
      video.height = height_;
      video.fourCC = platform::kNDIFourCCUYVY;
      video.frameRateNumerator = 25;
      video.frameRateDenominator = 1;
      video.timecode = kTenOClock + frame * kTicksPerFrame;
      video.timestamp = (frame + 1) * kTicksPerFrame;
      video.data = picture.data();
      video.lineStrideInBytes = width_ * 2;
      video.metadata = colour.c_str();
      runtime_.pushVideo(video, picture.size());

      for (std::int32_t i = 0; i < kSamplesPerFrame; ++i) {
        const double phase = 2 * std::numbers::pi * 440.0 * double(frame * kSamplesPerFrame + i) / 48'000.0;
        sound[std::size_t(i)] = sound[std::size_t(kSamplesPerFrame + i)] = static_cast<float>(0.5 * std::sin(phase));
      }
      platform::NDIAudioFrameV2 audio;
      audio.sampleRate = 48'000;
      audio.channels = 2;
      audio.samples = kSamplesPerFrame;
      audio.timecode = video.timecode;
      audio.timestamp = video.timestamp;
      audio.data = sound.data();
      audio.channelStrideInBytes = kSamplesPerFrame * static_cast<std::int32_t>(sizeof(float));
      runtime_.pushAudio(audio, sound.size() * sizeof(float));

      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
    }
  }

  const test::FakeNdiClient& runtime_;
  const std::int32_t width_;
  const std::int32_t height_;
  std::thread thread_;
  std::atomic<bool> running_{true};
};

}  // namespace qel::transport::sender_e2e
