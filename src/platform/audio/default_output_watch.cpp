#include "platform/audio/default_output_watch.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <string>

#include "platform/runtime/log.hpp"

namespace qel::platform::audio {

struct DefaultOutputWatch::Impl {
  std::function<void()> changed;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool ready = false;
  bool failed = false;
  bool loopRunning = false;
  // libpulse thread only.
  std::string defaultSink;
  bool haveDefault = false;

  static void onState(pa_context* context, void* data) {
    auto* impl = static_cast<Impl*>(data);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) impl->ready = true;
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) impl->failed = true;
    pa_threaded_mainloop_signal(impl->loop, 0);
  }

  static void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* impl = static_cast<Impl*>(data);
    if (!info) return;
    const std::string sink = info->default_sink_name ? info->default_sink_name : "";
    const bool changedNow = impl->haveDefault && sink != impl->defaultSink;
    impl->defaultSink = sink;
    impl->haveDefault = true;
    if (changedNow && impl->changed) impl->changed();
  }

  static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t, void* data) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    if (auto* op = pa_context_get_server_info(context, &Impl::onServerInfo, data)) pa_operation_unref(op);
  }
};

DefaultOutputWatch::DefaultOutputWatch(std::function<void()> changed) : impl_(std::make_unique<Impl>()) {
  impl_->changed = std::move(changed);
  impl_->loop = pa_threaded_mainloop_new();
  if (!impl_->loop) return;
  impl_->context = pa_context_new(pa_threaded_mainloop_get_api(impl_->loop), "qel-player-output-watch");
  if (!impl_->context) return;
  pa_context_set_state_callback(impl_->context, &Impl::onState, impl_.get());
  // No autospawn: a missing server is an answer, not something to start.
  if (pa_context_connect(impl_->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
      pa_threaded_mainloop_start(impl_->loop) >= 0) {
    impl_->loopRunning = true;
  }
  if (!impl_->loopRunning) {
    platform::logger("qel.platform.audio")->info("default output is not watched: no sound server");
    impl_->failed = true;
    return;
  }
  pa_threaded_mainloop_lock(impl_->loop);
  while (!impl_->ready && !impl_->failed) pa_threaded_mainloop_wait(impl_->loop);
  if (impl_->ready) {
    pa_context_set_subscribe_callback(impl_->context, &Impl::onEvent, impl_.get());
    if (auto* op = pa_context_subscribe(impl_->context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
    if (auto* op = pa_context_get_server_info(impl_->context, &Impl::onServerInfo, impl_.get())) pa_operation_unref(op);
  } else {
    platform::logger("qel.platform.audio")->info("default output is not watched: no sound server");
  }
  pa_threaded_mainloop_unlock(impl_->loop);
}

DefaultOutputWatch::~DefaultOutputWatch() {
  if (impl_->loopRunning) pa_threaded_mainloop_stop(impl_->loop);
  if (impl_->context) {
    pa_context_disconnect(impl_->context);
    pa_context_unref(impl_->context);
  }
  if (impl_->loop) pa_threaded_mainloop_free(impl_->loop);
}

bool DefaultOutputWatch::started() const { return impl_->ready && !impl_->failed; }

}  // namespace qel::platform::audio
