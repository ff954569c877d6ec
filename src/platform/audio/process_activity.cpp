#include "platform/audio/process_activity.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <utility>

#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::platform::audio {

namespace {

constexpr int kInhibitTimeoutMs = 1000;

// The inhibitor's file descriptor, or -1 when logind could not be asked.
int takeLogindInhibitor(const ProcessActivityOptions& options, const std::string& reason) {
  const auto log = platform::logger("qel.platform.activity");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    log->info("process activity recorded only: no system bus ({})", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return -1;
  }
  const char* what = options.idleSystemSleepDisabled ? "idle:sleep" : "sleep";
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", what, "QEL Player", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kInhibitTimeoutMs, nullptr, &fds, nullptr, &error);
  int fd = -1;
  if (!reply) {
    log->info("process activity recorded only: logind refused ({})", error ? error->message : "unknown error");
    if (error) g_error_free(error);
  } else {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
  g_object_unref(bus);
  return fd;
}

// Where logind is asked, one request at a time. At the program's end its
// destructor waits for a request still out (at most the D-Bus time-out).
SerialQueue& inhibitorRequests() {
  // The loggers' registry is made first, so it outlives the queue's drain.
  static const auto log = platform::logger("qel.platform.activity");
  static SerialQueue queue("qel.platform.activity.inhibitor", "inhibitor");
  return queue;
}

// Closing logind's descriptor is what releases the inhibitor.
void releaseInhibitor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

ProcessActivityToken::ProcessActivityToken(std::string reason, int inhibitorFd)
    : reason_(std::move(reason)), inhibitorFd_(inhibitorFd) {}

ProcessActivityToken::~ProcessActivityToken() { end(); }

bool ProcessActivityToken::inhibitsSystem() const {
  const std::lock_guard lock(mutex_);
  return inhibitorFd_ >= 0;
}

bool ProcessActivityToken::isHeld() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

void ProcessActivityToken::end() {
  int fd = -1;
  {
    const std::lock_guard lock(mutex_);
    if (!held_) return;
    held_ = false;
    fd = std::exchange(inhibitorFd_, -1);
  }
  releaseInhibitor(fd);
}

void ProcessActivityToken::adoptInhibitor(int inhibitorFd) {
  {
    const std::lock_guard lock(mutex_);
    if (held_ && inhibitorFd_ < 0) {
      inhibitorFd_ = inhibitorFd;
      return;
    }
  }
  releaseInhibitor(inhibitorFd);
}

std::shared_ptr<ProcessActivityToken> ProcessActivity::begin(const ProcessActivityOptions& options,
                                                             std::string reason) {
  return begin(options, std::move(reason), takeLogindInhibitor);
}

std::shared_ptr<ProcessActivityToken> ProcessActivity::begin(const ProcessActivityOptions& options, std::string reason,
                                                             InhibitorRequest request) {
  auto token = std::make_shared<ProcessActivityToken>(reason);
  inhibitorRequests().post([weak = std::weak_ptr(token), options, reason = std::move(reason),
                            request = std::move(request)] {
    const int fd = request(options, reason);
    // A token released meanwhile wants nothing held for it.
    if (const auto alive = weak.lock()) {
      alive->adoptInhibitor(fd);
    } else {
      releaseInhibitor(fd);
    }
  });
  return token;
}

}  // namespace qel::platform::audio
