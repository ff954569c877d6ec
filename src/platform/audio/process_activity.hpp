// A process activity: while its token is held, the system is asked not to
// idle or sleep under a live session. On Linux a systemd-logind "idle:sleep"
// inhibitor (D-Bus, through GIO); without a system bus or logind the token
// only records that it is held. Ending the activity is releasing the token.
//
// Threads: begin() blocks for at most one D-Bus round trip (1 s); call it
// from a loop that may wait that long, or accept the wait. Tokens may be
// released on any thread.
#pragma once

#include <memory>
#include <string>

namespace qel::platform::audio {

struct ProcessActivityOptions {
  bool userInitiated = true;
  bool latencyCritical = true;
  // Keep the system from idling (screen saver, suspend on idle) and sleeping.
  bool idleSystemSleepDisabled = true;
};

class ProcessActivityToken {
 public:
  ProcessActivityToken(std::string reason, int inhibitorFd);
  ~ProcessActivityToken();
  ProcessActivityToken(const ProcessActivityToken&) = delete;
  ProcessActivityToken& operator=(const ProcessActivityToken&) = delete;

  const std::string& reason() const { return reason_; }
  // Whether logind holds an inhibitor for it (false: recorded only).
  bool inhibitsSystem() const { return inhibitorFd_ >= 0; }
  bool isHeld() const { return held_; }
  // Releases the inhibitor; a second call does nothing.
  void end();

 private:
  std::string reason_;
  int inhibitorFd_ = -1;
  bool held_ = true;
};

class ProcessActivity {
 public:
  static std::shared_ptr<ProcessActivityToken> begin(const ProcessActivityOptions& options, std::string reason);
  static void end(const std::shared_ptr<ProcessActivityToken>& token) {
    if (token) token->end();
  }
};

}  // namespace qel::platform::audio
