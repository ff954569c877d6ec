#include <gio/gio.h>

#include <thread>

#include "platform/audio/system_sleep_monitor.hpp"
#include "platform/runtime/log.hpp"

namespace qel::platform::audio {

struct LogindSleepMonitor::Impl {
  LogindSleepMonitor* owner = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  std::thread thread;

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    if (sleeping) {
      impl->owner->notifySleep();
    } else {
      impl->owner->notifyWake();
    }
  }
};

LogindSleepMonitor::LogindSleepMonitor() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  GError* error = nullptr;
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!impl_->bus) {
    platform::logger("qel.platform.audio")
        ->info("system sleep is not watched: no system bus ({})", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return;
  }
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  // Signals are delivered on the main context that was the thread default
  // when subscribing: ours, run by our thread.
  g_main_context_push_thread_default(impl_->context);
  impl_->subscription = g_dbus_connection_signal_subscribe(
      impl_->bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onSignal, impl_.get(), nullptr);
  g_main_context_pop_thread_default(impl_->context);
  impl_->thread = std::thread([impl = impl_.get()] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
}

LogindSleepMonitor::~LogindSleepMonitor() {
  if (impl_->loop) {
    // Quit from inside the loop: a quit() that came before the thread began
    // to run the loop would be forgotten.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop, nullptr);
    g_source_attach(source, impl_->context);
    g_source_unref(source);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->subscription) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->subscription);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  if (impl_->context) g_main_context_unref(impl_->context);
  if (impl_->bus) g_object_unref(impl_->bus);
}

bool LogindSleepMonitor::connected() const { return impl_->subscription != 0; }

}  // namespace qel::platform::audio
