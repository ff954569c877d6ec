// The bounded channel between the receiver's stream and datagram readers and
// its session loop: relay records, or the error that ends the session. When
// it is full the readers wait, so a host slow in its event callback slows
// the relay's streams instead of growing memory.
//
// Threads: one RunLoop; every member on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/native_error.hpp"
#include "platform/runtime/async_waiters.hpp"

namespace qel::native::transport_core {

using DownlinkItem = std::variant<std::vector<std::uint8_t>, NativeError>;

class DownlinkChannel : public std::enable_shared_from_this<DownlinkChannel> {
 public:
  static constexpr std::size_t kCapacity = 512;

  static std::shared_ptr<DownlinkChannel> make(std::size_t capacity = kCapacity) {
    return std::shared_ptr<DownlinkChannel>(new DownlinkChannel(capacity));
  }

  // Counts a writer in for its lifetime; once none is left and the channel
  // is empty, pop() yields nothing.
  class Writer {
   public:
    explicit Writer(std::shared_ptr<DownlinkChannel> channel) : channel_(std::move(channel)) { ++channel_->writers_; }
    Writer(const Writer& other) : channel_(other.channel_) { ++channel_->writers_; }
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
      --channel_->writers_;
      channel_->notify();
    }
    // Waits while the channel is full; false once the reading side is gone.
    asio::awaitable<bool> push(DownlinkItem item) const { return channel_->push(std::move(item)); }

   private:
    std::shared_ptr<DownlinkChannel> channel_;
  };

  // The next item; nothing once every writer is gone and nothing is left.
  asio::awaitable<std::optional<DownlinkItem>> pop();
  // The reading side is gone: writers stop.
  void close();

  std::size_t size() const { return items_.size(); }

 private:
  explicit DownlinkChannel(std::size_t capacity) : capacity_(capacity) {}
  asio::awaitable<bool> push(DownlinkItem item);
  asio::awaitable<void> changed() { return changed_.wait(); }
  void notify() { changed_.notifyAll(); }

  std::size_t capacity_;
  std::deque<DownlinkItem> items_;
  std::size_t writers_ = 0;
  bool closed_ = false;
  // Readers and writers waiting for room, an item or the end.
  platform::AsyncWaiters changed_;
};

}  // namespace qel::native::transport_core
