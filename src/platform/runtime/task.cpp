/*
 * Tells cancellation from failure by rethrowing the stored exception and comparing its code; null
 * and other exception types give false.
 */
#include "platform/runtime/task.hpp"

#include <system_error>

#include <asio/error.hpp>

namespace qel::platform {

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace qel::platform
