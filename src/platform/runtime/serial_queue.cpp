#include "platform/runtime/serial_queue.hpp"

#include <pthread.h>

namespace qel::platform {
namespace {

// Linux allows 15 bytes plus the terminator. Cut at a UTF-8 character
// boundary so the name stays valid text.
std::string shortThreadName(const std::string& label, const std::string& requested) {
  std::string name = requested;
  if (name.empty()) {
    const auto dot = label.find_last_of('.');
    name = dot == std::string::npos || dot + 1 == label.size() ? label : label.substr(dot + 1);
  }
  constexpr std::size_t limit = 15;
  if (name.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

}  // namespace

SerialQueue::SerialQueue(std::string label, std::string threadName)
    : RunLoop(SystemClocks::instance(), true), label_(std::move(label)) {
  idleGuard_.emplace(executor());
  thread_ = std::thread([keep = keepAlive(), context = &context(), name = shortThreadName(label_, threadName)] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    context->run();
  });
}

SerialQueue::~SerialQueue() {
  post(shutdownJob());
  idleGuard_.reset();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace qel::platform
