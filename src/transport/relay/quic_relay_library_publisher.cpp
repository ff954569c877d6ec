/*
 * Adapts NativeRelayPublisherBridge to the QUICRelayLibraryPublisher interface by passing calls
 * straight through, so the transport depends on the interface alone.
 */
#include "transport/relay/quic_relay_library_publisher.hpp"

namespace qel::transport {
namespace {

class BridgedLibraryPublisher final : public QUICRelayLibraryPublisher {
 public:
  explicit BridgedLibraryPublisher(std::shared_ptr<NativeRelayPublisherBridge> bridge) : bridge_(std::move(bridge)) {}

  void setOnStateChange(StateHandler handler) override { bridge_->setOnStateChange(std::move(handler)); }
  std::int32_t connect(const std::string& relayURL, const std::string& token, const std::string& roomName,
                       std::size_t queueCapacity) override {
    return bridge_->connect(relayURL, token, roomName, queueCapacity);
  }
  bool send(std::span<const std::uint8_t> record) override { return bridge_->send(record); }
  void disconnect() override { bridge_->disconnect(); }
  NativeRelayPublisherSnapshot stats() const override { return bridge_->stats(); }

 private:
  // Never null: makeRelayPublisherLibrary is the only place that builds this class and returns
  // null itself when no bridge could be created, so the forwarding methods do not check.
  const std::shared_ptr<NativeRelayPublisherBridge> bridge_;
};

}  // namespace

std::shared_ptr<QUICRelayLibraryPublisher> makeRelayPublisherLibrary() {
  auto bridge = NativeRelayPublisherBridge::create();
  if (!bridge) return nullptr;
  return std::make_shared<BridgedLibraryPublisher>(std::move(bridge));
}

}  // namespace qel::transport
