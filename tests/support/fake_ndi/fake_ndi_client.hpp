// The test's side of the stand-in NDI runtime: where each behaviour's
// library lies, and its record functions looked up in the library a
// manager opened.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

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
        snapshot_(lookup<decltype(snapshot_)>(libraryHandle, "qel_fake_ndi_snapshot")) {}

  bool valid() const { return reset_ && setCapture_ && setConnections_ && snapshot_; }
  void reset() const { reset_(); }
  void setCapture(FakeNdiCapture mode) const { setCapture_(static_cast<int>(mode)); }
  void setConnections(int count) const { setConnections_(count); }
  FakeNdiSnapshot snapshot() const {
    FakeNdiSnapshot seen;
    snapshot_(&seen);
    return seen;
  }

 private:
  template <class Function>
  static Function lookup(void* handle, const char* name) {
    return handle != nullptr ? reinterpret_cast<Function>(dlsym(handle, name)) : nullptr;
  }

  void (*reset_)();
  void (*setCapture_)(int);
  void (*setConnections_)(int);
  void (*snapshot_)(FakeNdiSnapshot*);
};

}  // namespace qel::test
