// Turns a room operation with a completion into an awaitable that returns
// its value or throws its RoomError. A room that goes away before completing
// ends the wait with `cancelled`.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/room/room_error.hpp"
#include "platform/runtime/async_completion.hpp"

namespace qel::platform::room {

template <class T, class Start>
asio::awaitable<T> awaitRoomOperation(Start start) {
  // The operation is made before the co_await: GCC 12 mishandles
  // temporaries inside a co_await expression.
  auto operation = awaitCompletion<RoomResult<T>>([&](Completer<RoomResult<T>> done) -> CompletionCleanup {
    start([done](RoomResult<T> outcome) { done(std::move(outcome)); });
    return {};
  });
  RoomResult<T> result = co_await std::move(operation);
  if (!result) throw result.error();
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace qel::platform::room
