// Keeps an encoder's threads on the cores the process may use. libx265
// binds each worker of its thread pools to every core of its memory node
// as the worker starts, so a sender run under taskset would spread its
// encoding over the whole machine. The workers start as the encoder
// opens and have all run by its first output: the process's threads are
// confined at both.
//
//   EncoderThreadConfinement confinement;
//   avcodec_open2(...);            confinement.opened();
//   avcodec_receive_packet(...);   confinement.output();
#pragma once

#include "platform/runtime/usable_cores.hpp"

namespace qel::codecs {

class EncoderThreadConfinement {
 public:
  void opened() {
    platform::confineThreadsToUsableCores();
    pending_ = true;
  }
  void output() {
    if (!pending_) return;
    pending_ = false;
    platform::confineThreadsToUsableCores();
  }

 private:
  bool pending_ = false;
};

// An encoder's thread count: `wanted`, but no more than the cores the
// process may use (0: as many as it may use).
inline int encoderThreads(int wanted) {
  const int usable = platform::usableCores();
  return wanted > 0 && wanted < usable ? wanted : usable;
}

}  // namespace qel::codecs
