// Where a keyframe request the stream sender passed on came from, for the
// event line that tells it. A viewer on the relay asks through the relay's
// reverse records, which name the stream it lost: that request is told as
// "keyframe request from a viewer (stream N) after F frames", the line the
// relay road has always printed. The sender's other reasons (a viewer's
// request in the room, a refused send, a viewer's delivery just ready) are
// told without a stream.
//
//   SendingRoadKeyframeRequests requests;
//   requests.tap(*sender->transport());        // on the transport's loop
//   sender->onKeyframeRequested = [&] { log(requests.line(framesSoFar)); };
//
// Thread note: tap() on the transport's main loop, before the stream
// starts; line() from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qel::transport {
class HybridP2PTransport;
}

namespace qel::services::streamer {

class SendingRoadKeyframeRequests {
 public:
  // Notes each relay request's stream before the sender's own handler
  // (which it keeps) takes the request.
  void tap(transport::HybridP2PTransport& transport);
  // The line for a request the sender passes on now, `frames` pictures into
  // the stream.
  std::string line(std::uint64_t frames);

 private:
  // The stream of the relay request not yet told; -1: none.
  std::shared_ptr<std::atomic<int>> relayStream_ = std::make_shared<std::atomic<int>>(-1);
};

}  // namespace qel::services::streamer
