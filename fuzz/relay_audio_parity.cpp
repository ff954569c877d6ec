// Audio reaches the relay receiver as transport audio packets (type 2) and
// is repaired from audio parity (type 3, second byte above 1), both straight
// from the relay. The input is a run of op records (fuzz_support.hpp): op 0
// an audio record, op 1 a parity record (its type byte supplied), op 2 an
// Opus extension record, op 3 lets virtual time pass (the 12 ms flush).
// Audio frames must come out with payloads a packet could carry.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"

using namespace qel;
using transport::QUICRelayReceiver;

QEL_FUZZ_TARGET(relay_audio_parity, data, size) {
  static auto* loop = new platform::ManualExecutor();
  transport::QUICRelayReceiverServices services;
  services.mainLoop = loop;
  services.networkLoop = std::shared_ptr<platform::RunLoop>(loop, [](platform::RunLoop*) {});
  services.makePathMonitor = [] { return nullptr; };
  services.relayV2Switch = false;
  auto receiver = std::make_shared<QUICRelayReceiver::Impl>(transport::QUICRelayReceiverConfiguration{}, services);
  auto audio = receiver->audioFrameReceived_.subscribe([](const transport::AudioFrame& frame) {
    fuzz::require(!frame.data.empty() && frame.data.size() <= transport::TransportAudioPacket::payloadLimit + 65535);
  });
  platform::ByteReader reader({data, size});
  while (auto op = fuzz::nextOpRecord(reader)) {
    std::vector<std::uint8_t> record;
    switch (op->op % 4) {
      case 0:
        record = {0x02};
        record.insert(record.end(), op->body.begin(), op->body.end());
        receiver->handleAudioRecord(record);
        break;
      case 1:
        record = {0x03};
        record.insert(record.end(), op->body.begin(), op->body.end());
        receiver->handleFECRecord(record);
        break;
      case 2:
        record = {0x08};
        record.insert(record.end(), op->body.begin(), op->body.end());
        receiver->handleOpusExtensionRecord(record);
        break;
      default: loop->advance(std::chrono::milliseconds(op->body.empty() ? 1 : op->body[0])); break;
    }
    loop->runUntilIdle();
  }
  return 0;
}
