// The relay receiver's record path takes bytes from the relay: the v1
// stream in pieces, datagrams, and records from every other carrier, each
// counted, published raw and dispatched by type (video chunks into
// reassembly, reorder and keyframe waits; audio; FEC; sideband JSON). The
// input is a run of op records (fuzz_support.hpp): op 0 a v1 stream piece,
// op 1 a datagram (a whole record), op 2 lets virtual time pass (the
// reorder, partial-frame, keyframe-retry and audio-flush timers). Every
// record counted must have been published raw, once.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"

using namespace qel;
using transport::QUICRelayReceiver;

QEL_FUZZ_TARGET(relay_receiver_records, data, size) {
  static auto* loop = new platform::ManualExecutor();
  transport::QUICRelayReceiverServices services;
  services.mainLoop = loop;
  services.networkLoop = std::shared_ptr<platform::RunLoop>(loop, [](platform::RunLoop*) {});
  services.makePathMonitor = [] { return nullptr; };
  services.relayV2Switch = false;
  auto receiver = std::make_shared<QUICRelayReceiver::Impl>(transport::QUICRelayReceiverConfiguration{}, services);
  std::uint64_t published = 0;
  auto raw = receiver->rawFrameReceived_.subscribe([&](const core::SharedBytes& record) {
    fuzz::require(record && !record->empty());
    ++published;
  });
  const std::int64_t generation = receiver->currentGeneration();
  platform::ByteReader reader({data, size});
  while (auto op = fuzz::nextOpRecord(reader)) {
    switch (op->op % 3) {
      case 0: receiver->processV1StreamChunk(op->body, false, generation); break;
      case 1: receiver->handleRelayRecord({op->body.begin(), op->body.end()}, op->body.size()); break;
      default: loop->advance(std::chrono::milliseconds(op->body.empty() ? 1 : op->body[0] * 20)); break;
    }
    loop->runUntilIdle();
  }
  std::lock_guard lock(receiver->mutex_);
  fuzz::require(receiver->framesReceived_ == published);
  return 0;
}
