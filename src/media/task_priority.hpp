// The priority class a caller asks for when it starts asynchronous media
// work. Linux gives an unprivileged process no way to raise one coroutine or
// thread above its peers, so the media queues record it (for logs and a
// scheduler that can use it) and do not apply it.
#pragma once

#include <cstdint>

namespace qel::media {

enum class TaskPriority : std::uint8_t { high, userInitiated, medium, low, utility, background };

}  // namespace qel::media
