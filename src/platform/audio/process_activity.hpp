// A process activity: while its token is held, the system is asked not to
// idle or sleep under a live session. On Linux a systemd-logind "idle:sleep"
// inhibitor (D-Bus, through GIO); without a system bus or logind the token
// only records that it is held. Ending the activity is releasing the token.
//
// begin() returns at once: logind is asked on a thread of its own, since it
// may take up to a second (the D-Bus time-out) to answer, and the token holds
// the inhibitor from the answer on. A token ended (or released) before the
// answer comes gives the inhibitor back as soon as it arrives.
//
// Threads: everything may be called from any thread; begin() never waits
// for logind.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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
  explicit ProcessActivityToken(std::string reason, int inhibitorFd = -1);
  ~ProcessActivityToken();
  ProcessActivityToken(const ProcessActivityToken&) = delete;
  ProcessActivityToken& operator=(const ProcessActivityToken&) = delete;

  const std::string& reason() const { return reason_; }
  // Whether logind holds an inhibitor for it (false: recorded only, or
  // logind has not answered yet).
  bool inhibitsSystem() const;
  bool isHeld() const;
  // Releases the inhibitor; a second call does nothing.
  void end();
  // Logind's answer: the inhibitor's descriptor (or -1). Kept while the
  // token is held; closed at once when it has ended meanwhile.
  void adoptInhibitor(int inhibitorFd);

 private:
  const std::string reason_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  int inhibitorFd_ = -1;
  bool held_ = true;
};

class ProcessActivity {
 public:
  // Asks for the inhibitor and waits for the answer: its descriptor, or -1.
  using InhibitorRequest = std::function<int(const ProcessActivityOptions&, const std::string& reason)>;

  static std::shared_ptr<ProcessActivityToken> begin(const ProcessActivityOptions& options, std::string reason);
  // The same with `request` in place of logind's (tests).
  static std::shared_ptr<ProcessActivityToken> begin(const ProcessActivityOptions& options, std::string reason,
                                                     InhibitorRequest request);
  static void end(const std::shared_ptr<ProcessActivityToken>& token) {
    if (token) token->end();
  }
};

}  // namespace qel::platform::audio
