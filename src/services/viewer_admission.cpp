#include "services/viewer_admission.hpp"

#include <asio/this_coro.hpp>

#include "core/whitespace_trim.hpp"
#include "platform/data/random.hpp"
#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::services {

namespace {

constexpr double kNoLiveSessionHint = 2;

// Read inline, never through a nested coroutine: once the task is
// cancelled, awaiting one throws operation_aborted (which the admission loop
// also takes as its end).
bool admissionCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The waiting hint of a refusal that holds the viewer back, if it is one.
std::optional<double> waitingHint(const ServiceError& error) {
  const auto* refusal = errorAs<ConnectionError>(error);
  if (refusal == nullptr) return std::nullopt;
  if (refusal->kind == ConnectionError::Kind::rateLimited ||
      refusal->kind == ConnectionError::Kind::waitingForStreamer) {
    return refusal->retryAfter;
  }
  return std::nullopt;
}

bool isUnauthorised(const ServiceError& error) {
  const auto* refusal = errorAs<ConnectionError>(error);
  return refusal != nullptr && refusal->kind == ConnectionError::Kind::serverError && refusal->status == 401;
}

bool isAborted(const std::system_error& error) { return error.code() == asio::error::operation_aborted; }

}  // namespace

std::shared_ptr<ViewerAdmission> ViewerAdmission::create(platform::RunLoop& mainLoop) {
  return std::shared_ptr<ViewerAdmission>(new ViewerAdmission(mainLoop));
}

ViewerAdmission::ViewerAdmission(platform::RunLoop& mainLoop) : mainLoop_(mainLoop), jitter_(&systemJitter) {
  sleep_ = [loop = &mainLoop](double seconds) -> asio::awaitable<void> {
    auto wait = platform::sleepFor(*loop, platform::durationFromSeconds(seconds));
    co_await std::move(wait);
  };
}

double ViewerAdmission::systemJitter() {
  constexpr std::uint64_t kTop = std::uint64_t{1} << 53;
  for (;;) {
    // 54 random bits, kept when within 0 ... 2^53: uniform over both ends.
    const std::uint64_t draw = platform::randomU64(platform::RandomQuality::nonce) >> 10;
    if (draw <= kTop) return static_cast<double>(draw) / static_cast<double>(kTop);
  }
}

asio::awaitable<ServiceResult<RoomInfo>> ViewerAdmission::admit(Arguments arguments) {
  if (admissionCancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(CancellationError{});
  const auto self = shared_from_this();
  if (task_) task_->cancel();
  const std::uint64_t number = ++taskNumber_;
  auto task = platform::spawn(mainLoop_, [self, arguments = std::move(arguments)]() mutable {
    return self->run(std::move(arguments));
  });
  task_.emplace(task);

  bool callerCancelled = false;
  try {
    auto joined = task.joined();
    co_await std::move(joined);
  } catch (const std::system_error& error) {
    if (!isAborted(error)) throw;
    callerCancelled = true;
  }
  if (callerCancelled) {
    // Our caller was cancelled: end the admission, and still wait for it to
    // have ended before returning.
    task.cancel();
    co_await asio::this_coro::reset_cancellation_state();
    auto joined = task.joined();
    co_await std::move(joined);
  }
  if (task_ && taskNumber_ == number) task_.reset();
  const auto& outcome = task.result();
  if (outcome) co_return *outcome;
  // The task ended by an exception: a cancellation before its body ran, or
  // one that escaped a wait.
  if (platform::isCancellation(outcome.error())) co_return std::unexpected(CancellationError{});
  std::rethrow_exception(outcome.error());
}

void ViewerAdmission::cancel() {
  if (task_) task_->cancel();
  task_.reset();
}

asio::awaitable<void> ViewerAdmission::waitUntilActive() {
  while (!isActive_.value()) {
    std::optional<platform::Subscription> subscription;
    auto becameActive = platform::awaitCompletion<bool>([&](platform::Completer<bool> done) -> platform::CompletionCleanup {
      subscription.emplace(isActive_.subscribe([done](const bool& active) {
        if (active) done(true);
      }));
      return {};
    });
    co_await std::move(becameActive);
  }
}

asio::awaitable<bool> ViewerAdmission::backoffWait(ViewerAdmissionBackoff& backoff, bool hasRoomKey, double hint,
                                                   const Arguments& arguments) {
  if (admissionCancelled(co_await asio::this_coro::cancellation_state)) co_return false;
  if (arguments.onWaiting) arguments.onWaiting();
  const double jitter = jitter_();
  const double delay = backoff.nextDelay(hasRoomKey, hint, jitter);
  try {
    auto wait = sleep_(delay);
    co_await std::move(wait);
  } catch (const std::system_error& error) {
    if (!isAborted(error)) throw;
    co_return false;
  }
  co_return true;
}

asio::awaitable<ServiceResult<RoomInfo>> ViewerAdmission::run(Arguments arguments) {
  const auto cancelled = [] { return std::unexpected(ServiceError(CancellationError{})); };
  const bool hasRoomKey = !core::trimmingWhitespaceAndNewlines(arguments.roomKey).empty();
  ViewerAdmissionBackoff backoff;
  bool unauthorisedRetryAvailable = static_cast<bool>(arguments.streamCodeSource);
  bool refresh = false;
  ConnectionService& service = *arguments.connectionService;

  try {
    for (;;) {
      auto pause = waitUntilActive();
      co_await std::move(pause);
      if (admissionCancelled(co_await asio::this_coro::cancellation_state)) co_return cancelled();

      if (hasRoomKey && !refresh) {
        auto probe = service.fetchLiveSessionStatus(arguments.roomKey);
        auto live = co_await std::move(probe);
        if (!live) {
          const auto hint = waitingHint(live.error());
          if (!hint) co_return std::unexpected(live.error());
          auto wait = backoffWait(backoff, hasRoomKey, *hint, arguments);
          if (!co_await std::move(wait)) co_return cancelled();
          continue;
        }
        if (!*live) {
          auto wait = backoffWait(backoff, hasRoomKey, kNoLiveSessionHint, arguments);
          if (!co_await std::move(wait)) co_return cancelled();
          continue;
        }
      }

      if (admissionCancelled(co_await asio::this_coro::cancellation_state)) co_return cancelled();
      if (!isActive_.value()) continue;

      std::optional<std::string> streamCode = arguments.streamCode;
      if (arguments.streamCodeSource) {
        auto ask = arguments.streamCodeSource(arguments.role, refresh);
        auto code = co_await std::move(ask);
        if (!code) {
          const auto hint = waitingHint(code.error());
          if (!hint) co_return std::unexpected(code.error());
          auto wait = backoffWait(backoff, hasRoomKey, *hint, arguments);
          if (!co_await std::move(wait)) co_return cancelled();
          continue;
        }
        streamCode = std::move(*code);
      }

      if (admissionCancelled(co_await asio::this_coro::cancellation_state)) co_return cancelled();
      if (!isActive_.value()) {
        refresh = false;
        continue;
      }

      ConnectionService::ConnectRequest request{arguments.roomKey, arguments.role, streamCode, arguments.password,
                                                arguments.clientInstanceID};
      auto connect = service.connect(std::move(request));
      auto admitted = co_await std::move(connect);
      if (admitted) co_return admitted;

      if (isUnauthorised(admitted.error()) && unauthorisedRetryAvailable) {
        unauthorisedRetryAvailable = false;
        refresh = true;
        continue;
      }
      const auto hint = waitingHint(admitted.error());
      if (!hint) co_return admitted;
      auto wait = backoffWait(backoff, hasRoomKey, *hint, arguments);
      if (!co_await std::move(wait)) co_return cancelled();
      refresh = false;
    }
  } catch (const std::system_error& error) {
    if (!isAborted(error)) throw;
  }
  co_return cancelled();
}

}  // namespace qel::services
