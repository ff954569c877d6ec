#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"

#include <utility>

namespace qel::transport {

namespace {

std::string colourModeLabel(HybridTransportMode mode) {
  switch (mode) {
    case HybridTransportMode::quicRelay: return "Relay";
    case HybridTransportMode::quicP2P: return "Direct";
    case HybridTransportMode::connecting: return "Connecting";
    case HybridTransportMode::disconnected: break;
  }
  return "Disconnected";
}

}  // namespace

ColourStreamReceiver::ColourStreamReceiver(std::shared_ptr<QUICRelayReceiver> relayLeg)
    : relayLeg_(std::move(relayLeg)) {}

ColourStreamReceiver::~ColourStreamReceiver() { stop(); }

HybridTransportMode ColourStreamReceiver::mode() const {
  const std::lock_guard lock(mutex_);
  return mode_;
}

void ColourStreamReceiver::setOnModeChange(std::function<void(HybridTransportMode, const std::string&)> handler) {
  const std::lock_guard lock(mutex_);
  onModeChange_ = std::move(handler);
}

void ColourStreamReceiver::setOnTerminalFailure(std::function<void(const std::string&)> handler) {
  const std::lock_guard lock(mutex_);
  onTerminalFailure_ = std::move(handler);
}

void ColourStreamReceiver::start(std::string relayURL, std::string subscriberToken, std::string roomName) {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = false;
    failed_ = false;
  }
  setMode(HybridTransportMode::connecting);
  // The relay leg is owned by this receiver; the handler is removed by stop
  // (and the destructor) before the leg can outlive it.
  relayLeg_->setOnStateChange([this](QUICRelayReceiverState state) { relayStateChanged(state); });
  relayLeg_->connect(std::move(relayURL), std::move(subscriberToken), std::move(roomName));
}

void ColourStreamReceiver::stop() {
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    mode_ = HybridTransportMode::disconnected;
  }
  relayLeg_->setOnStateChange({});
  relayLeg_->disconnect();
}

void ColourStreamReceiver::updateRelaySubscriberToken(std::string token) {
  relayLeg_->updateSubscriberToken(std::move(token));
}

void ColourStreamReceiver::requestKeyframe(std::string reason) { relayLeg_->requestKeyframe(std::move(reason)); }

void ColourStreamReceiver::relayStateChanged(QUICRelayReceiverState state) {
  switch (state) {
    case QUICRelayReceiverState::connected: setMode(HybridTransportMode::quicRelay); return;
    case QUICRelayReceiverState::connecting:
    case QUICRelayReceiverState::authenticating:
    case QUICRelayReceiverState::reconnecting: setMode(HybridTransportMode::connecting); return;
    case QUICRelayReceiverState::disconnected: return;
    case QUICRelayReceiverState::failed: break;
  }
  std::function<void(const std::string&)> handler;
  {
    const std::lock_guard lock(mutex_);
    // One terminal failure per start.
    if (stopped_ || failed_) return;
    failed_ = true;
    handler = onTerminalFailure_;
  }
  const auto failure = relayLeg_->latestFailure();
  setMode(HybridTransportMode::disconnected);
  if (handler) handler(failure && !failure->message.empty() ? failure->message : std::string(kColourRelayFailedText));
}

void ColourStreamReceiver::setMode(HybridTransportMode mode) {
  std::function<void(HybridTransportMode, const std::string&)> handler;
  {
    const std::lock_guard lock(mutex_);
    if (mode_ == mode) return;
    mode_ = mode;
    handler = onModeChange_;
  }
  if (handler) handler(mode, colourModeLabel(mode));
}

}  // namespace qel::transport
