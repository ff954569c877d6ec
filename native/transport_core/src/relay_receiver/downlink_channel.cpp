#include "relay_receiver/downlink_channel.hpp"

#include <system_error>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

namespace qel::native::transport_core {

asio::awaitable<std::optional<DownlinkItem>> DownlinkChannel::pop() {
  const auto self = shared_from_this();
  while (items_.empty() && writers_ > 0 && !closed_) co_await changed();
  // A wake-up already on its way when the wait was cancelled still resumes
  // here: the item must stay for the next pop, not go to a caller that has
  // stopped listening.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
  if (items_.empty()) co_return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  notify();
  co_return std::optional<DownlinkItem>(std::move(item));
}

asio::awaitable<bool> DownlinkChannel::push(DownlinkItem item) {
  const auto self = shared_from_this();
  while (!closed_ && items_.size() >= capacity_) co_await changed();
  if (closed_) co_return false;
  items_.push_back(std::move(item));
  notify();
  co_return true;
}

void DownlinkChannel::close() {
  closed_ = true;
  items_.clear();
  notify();
}

}  // namespace qel::native::transport_core
