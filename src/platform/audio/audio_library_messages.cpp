#include "platform/audio/audio_library_messages.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/runtime/log.hpp"

namespace qel::platform::audio {
namespace {

// The libraries' own types, declared here so that no development header of
// theirs is needed (<alsa/error.h>, <jack/jack.h>).
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err, const char* format, ...);
using AlsaSetErrorHandler = int (*)(AlsaErrorHandler handler);
using AlsaErrorText = const char* (*)(int err);
using JackMessageFunction = void (*)(const char* message);
using JackSetMessageFunction = void (*)(JackMessageFunction function);

// Made before the first handler is installed and never destroyed: a library
// may still report while the process's statics are being torn down.
spdlog::logger& libraryLog() {
  static const auto* const log = new std::shared_ptr<spdlog::logger>(platform::logger("qel.platform.audio"));
  return **log;
}

AlsaErrorText alsaErrorText = nullptr;  // written once, before the ALSA handler is installed

template <class Function>
Function loadedFunction(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

[[gnu::format(printf, 5, 6)]] void onAlsaMessage(const char* file, int line, const char* function, int err,
                                                 const char* format, ...) {
  auto& log = libraryLog();
  if (!log.should_log(spdlog::level::debug)) return;
  // Longer messages are cut: they are diagnostics of a device scan.
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  const char* errorText = err != 0 && alsaErrorText != nullptr ? alsaErrorText(err) : nullptr;
  log.debug("ALSA lib {}:{}:({}) {}{}{}", file ? file : "?", line, function ? function : "?", text,
            errorText ? ": " : "", errorText ? errorText : "");
}

void onJackMessage(const char* message) {
  auto& log = libraryLog();
  if (log.should_log(spdlog::level::debug)) log.debug("JACK: {}", message ? message : "");
}

void installHandlers() {
  (void)libraryLog();
  if (const auto setAlsaHandler = loadedFunction<AlsaSetErrorHandler>("snd_lib_error_set_handler")) {
    alsaErrorText = loadedFunction<AlsaErrorText>("snd_strerror");
    setAlsaHandler(&onAlsaMessage);
  }
  if (const auto setJackError = loadedFunction<JackSetMessageFunction>("jack_set_error_function")) {
    setJackError(&onJackMessage);
  }
  if (const auto setJackInfo = loadedFunction<JackSetMessageFunction>("jack_set_info_function")) {
    setJackInfo(&onJackMessage);
  }
}

}  // namespace

void routeAudioLibraryMessagesToLog() {
  static std::once_flag once;
  std::call_once(once, installHandlers);
}

}  // namespace qel::platform::audio
