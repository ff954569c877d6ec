// Keeps remote call audio silent until the viewer joins the call. Created
// with the view model; its behaviour arrives with the remote call audio
// work, so for now it holds no state and gates nothing.
//
// Threads: main loop.
#pragma once

namespace qel::app {

class RemoteCallAudioGate {
 public:
  RemoteCallAudioGate() = default;
  RemoteCallAudioGate(const RemoteCallAudioGate&) = delete;
  RemoteCallAudioGate& operator=(const RemoteCallAudioGate&) = delete;
};

}  // namespace qel::app
