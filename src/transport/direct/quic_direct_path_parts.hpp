// The pieces of a direct path the transport keeps besides its streams: a
// host's record of one client connection under authentication, and the
// reverse channel's queued requests and operations in flight. The host
// listener and the reverse channel fill them; teardown empties them.
//
// Thread note: held under the transport's lock; the network objects inside
// are touched only on the transport's network queue. A send gate has a
// lock of its own, taken only while the transport's lock is not held.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/data/uuid.hpp"
#include "platform/runtime/timer_queue.hpp"
#include "transport/qel_transport_failure.hpp"

namespace qel::platform::quic {
class QuicConnection;
class QuicStream;
}  // namespace qel::platform::quic

namespace qel::transport {

// One client connection the host holds while it proves the credential.
struct QUICDirectServerGroupContext {
  platform::Uuid groupId;
  std::shared_ptr<platform::quic::QuicConnection> group;
  platform::TimerHandle authenticationDeadline;
  std::map<const platform::quic::QuicStream*, platform::TimerHandle> streamDeadlines;
  std::vector<std::shared_ptr<platform::quic::QuicStream>> authenticationStreams;
};

using QUICDirectReverseResult = std::expected<void, QELTransportFailure>;
using QUICDirectReverseCompletion = std::move_only_function<void(QUICDirectReverseResult)>;

struct QUICDirectReverseRequest {
  std::vector<std::uint8_t> payload;
  std::uint8_t channelTag = 0;
  std::string label;
  QUICDirectReverseCompletion completion;
};

// Whether an operation's completion has been delivered: of the send result,
// the stream's end, the deadlines and a teardown, only the first delivers
// it. Its lock is never taken while the transport's is held.
struct QUICDirectReverseSendGate {
  enum class State : std::uint8_t { waiting, sending, finished };
  std::mutex lock;
  State state = State::waiting;  // guarded by lock
};

struct QUICDirectReverseOperation {
  QUICDirectReverseRequest request;
  std::shared_ptr<platform::quic::QuicStream> stream;
  platform::TimerHandle readinessDeadline;
  platform::TimerHandle completionDeadline;
  std::shared_ptr<QUICDirectReverseSendGate> gate = std::make_shared<QUICDirectReverseSendGate>();
};

}  // namespace qel::transport
