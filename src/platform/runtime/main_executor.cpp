#include "platform/runtime/main_executor.hpp"

#include <asio/executor_work_guard.hpp>

namespace qel::platform {

MainExecutor::MainExecutor() : RunLoop(SystemClocks::instance(), true) {}

void MainExecutor::run() {
  auto& context = this->context();
  {
    const auto idleGuard = asio::make_work_guard(context);
    context.run();
  }
  // Ready for another run(); a stop() issued from now on applies to it.
  context.restart();
}

void MainExecutor::stop() { context().stop(); }

}  // namespace qel::platform
