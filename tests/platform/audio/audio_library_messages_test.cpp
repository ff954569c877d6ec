// PortAudio's device scan prints nothing of ALSA's or JACK's on the
// terminal: their messages reach the audio log at debug level, so a player
// without a sound card says only its own line. On a machine without a sound
// card (CI) the scan makes ALSA complain about every device it knows.
#include "platform/audio/audio_library_messages.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio/portaudio_backend.hpp"
#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"

namespace qel::platform::audio {
namespace {

struct Scan {
  std::string terminal;  // what reached stderr
  bool hasDefaultOutput = false;
};

Scan scanDevices() {
  testing::internal::CaptureStderr();
  Scan scan;
  if (auto backend = PortAudioBackend::create(SystemClocks::instance())) {
    scan.hasDefaultOutput = (*backend)->defaultOutputDevice().has_value();
  }
  scan.terminal = testing::internal::GetCapturedStderr();
  return scan;
}

TEST(AudioLibraryMessages, TheDeviceScanPrintsNoLibraryChatter) {
  test_support::LogCapture capture(platform::logger("qel.platform.audio"));
  struct Row {
    spdlog::level::level_enum level;
    bool logged;  // whether the libraries' messages reach the log at this level
  };
  for (const Row row : {Row{spdlog::level::info, false}, Row{spdlog::level::debug, true}}) {
    platform::logger("qel.platform.audio")->set_level(row.level);
    auto& messages = capture.messages();
    messages.clear();
    const auto scan = scanDevices();
    for (const std::string chatter : {"ALSA lib", "jack server", "Cannot connect to server", "JackShm"}) {
      EXPECT_EQ(scan.terminal.find(chatter), std::string::npos) << chatter << " at level " << row.level << " in:\n"
                                                                << scan.terminal;
    }
    std::vector<std::string> library;
    for (const auto& message : messages) {
      if (message.starts_with("ALSA lib") || message.starts_with("JACK: ")) library.push_back(message);
    }
    const bool alsaLoaded = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler") != nullptr;
    if (!row.logged) {
      EXPECT_TRUE(library.empty()) << library.front();
    } else if (alsaLoaded && !scan.hasDefaultOutput) {
      EXPECT_FALSE(library.empty()) << "no sound card, yet ALSA said nothing";
    }
  }
}

}  // namespace
}  // namespace qel::platform::audio
