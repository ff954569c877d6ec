// An NDI source the player sends its programme to, as the player stops it.
// The sender over the NDI runtime arrives later.
#pragma once

namespace qel::capture {

class QELNDISender {
 public:
  virtual ~QELNDISender() = default;

  // Flushes the pending asynchronous video send, releases the pending frame
  // and destroys the send instance: the NDI source ends. Safe to call more
  // than once.
  virtual void stop() = 0;
};

}  // namespace qel::capture
