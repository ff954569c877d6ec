// The test's side of the stand-in NDI runtime: where each behaviour's
// library lies, and its record functions looked up in the library a
// manager opened.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>
#include <vector>

#include "fake_ndi/fake_ndi.hpp"

namespace qel::test {

#ifdef QEL_FAKE_NDI_ROOT
// QEL_FAKE_NDI_ROOT: the build folder holding one folder per behaviour.
inline std::string fakeNdiFolder(std::string_view variant) {
  return std::string(QEL_FAKE_NDI_ROOT) + "/" + std::string(variant);
}

inline std::string fakeNdiLibrary(std::string_view variant) { return fakeNdiFolder(variant) + "/libndi.so.6"; }
#endif

class FakeNdiClient {
 public:
  explicit FakeNdiClient(void* libraryHandle)
      : reset_(lookup<decltype(reset_)>(libraryHandle, "qel_fake_ndi_reset")),
        setCapture_(lookup<decltype(setCapture_)>(libraryHandle, "qel_fake_ndi_set_capture")),
        setConnections_(lookup<decltype(setConnections_)>(libraryHandle, "qel_fake_ndi_set_connections")),
        snapshot_(lookup<decltype(snapshot_)>(libraryHandle, "qel_fake_ndi_snapshot")),
        setSources_(lookup<decltype(setSources_)>(libraryHandle, "qel_fake_ndi_set_sources")),
        pushVideo_(lookup<decltype(pushVideo_)>(libraryHandle, "qel_fake_ndi_push_video")),
        pushAudio_(lookup<decltype(pushAudio_)>(libraryHandle, "qel_fake_ndi_push_audio")),
        pushEvent_(lookup<decltype(pushEvent_)>(libraryHandle, "qel_fake_ndi_push_event")),
        setCaptureDelay_(lookup<decltype(setCaptureDelay_)>(libraryHandle, "qel_fake_ndi_set_capture_delay_ms")),
        setIdleCaptureLimit_(
            lookup<decltype(setIdleCaptureLimit_)>(libraryHandle, "qel_fake_ndi_set_idle_capture_limit_ms")) {}

  bool valid() const { return reset_ && setCapture_ && setConnections_ && snapshot_; }
  // The receive side's scripting: absent from a send-only runtime.
  bool canScriptReceive() const {
    return setSources_ && pushVideo_ && pushAudio_ && pushEvent_ && setCaptureDelay_ && setIdleCaptureLimit_;
  }
  void reset() const { reset_(); }
  void setCapture(FakeNdiCapture mode) const { setCapture_(static_cast<int>(mode)); }
  void setConnections(int count) const { setConnections_(count); }
  FakeNdiSnapshot snapshot() const {
    FakeNdiSnapshot seen;
    snapshot_(&seen);
    return seen;
  }
  void setSources(const std::vector<FakeNdiSource>& sources) const {
    setSources_(sources.data(), static_cast<int>(sources.size()));
  }
  void pushVideo(const platform::NDIVideoFrameV2& frame, std::size_t dataBytes) const { pushVideo_(&frame, dataBytes); }
  void pushAudio(const platform::NDIAudioFrameV2& frame, std::size_t dataBytes) const { pushAudio_(&frame, dataBytes); }
  void pushEvent(platform::NDIFrameType type) const { pushEvent_(static_cast<int>(type)); }
  void setCaptureDelayMs(int milliseconds) const { setCaptureDelay_(milliseconds); }
  void setIdleCaptureLimitMs(int milliseconds) const { setIdleCaptureLimit_(milliseconds); }

 private:
  template <class Function>
  static Function lookup(void* handle, const char* name) {
    return handle != nullptr ? reinterpret_cast<Function>(dlsym(handle, name)) : nullptr;
  }

  void (*reset_)();
  void (*setCapture_)(int);
  void (*setConnections_)(int);
  void (*snapshot_)(FakeNdiSnapshot*);
  void (*setSources_)(const FakeNdiSource*, int);
  void (*pushVideo_)(const platform::NDIVideoFrameV2*, std::size_t);
  void (*pushAudio_)(const platform::NDIAudioFrameV2*, std::size_t);
  void (*pushEvent_)(int);
  void (*setCaptureDelay_)(int);
  void (*setIdleCaptureLimit_)(int);
};

}  // namespace qel::test
