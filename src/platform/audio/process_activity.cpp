#include "platform/audio/process_activity.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/runtime/log.hpp"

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

}  // namespace

ProcessActivityToken::ProcessActivityToken(std::string reason, int inhibitorFd)
    : reason_(std::move(reason)), inhibitorFd_(inhibitorFd) {}

ProcessActivityToken::~ProcessActivityToken() { end(); }

void ProcessActivityToken::end() {
  if (!held_) return;
  held_ = false;
  // Closing logind's descriptor is what releases the inhibitor.
  if (inhibitorFd_ >= 0) ::close(inhibitorFd_);
  inhibitorFd_ = -1;
}

std::shared_ptr<ProcessActivityToken> ProcessActivity::begin(const ProcessActivityOptions& options,
                                                             std::string reason) {
  const int fd = takeLogindInhibitor(options, reason);
  return std::make_shared<ProcessActivityToken>(std::move(reason), fd);
}

}  // namespace qel::platform::audio
