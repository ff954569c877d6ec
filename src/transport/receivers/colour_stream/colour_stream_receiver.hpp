// The colour stream receiver in its least form: one warm relay leg (a relay
// receiver), routed through the relay. It reports its mode (connecting, then
// quicRelay once the relay leg is connected) and a terminal failure when the
// relay leg fails for good; media, statistics, tokens and keyframe requests
// are its relay leg's.
//
// Threads: start, stop, updateRelaySubscriberToken and requestKeyframe from
// the owner's loop; the handlers run on the relay leg's thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"
#include "transport/receivers/colour_stream/colour_stream_route.hpp"

namespace qel::transport {

inline constexpr std::string_view kColourRelayFailedText = "Media relay connection failed.";

class ColourStreamReceiver {
 public:
  explicit ColourStreamReceiver(std::shared_ptr<QUICRelayReceiver> relayLeg);
  ~ColourStreamReceiver();
  ColourStreamReceiver(const ColourStreamReceiver&) = delete;
  ColourStreamReceiver& operator=(const ColourStreamReceiver&) = delete;

  ColourStreamRoute route() const { return ColourStreamRoute::relay; }
  HybridTransportMode mode() const;
  // The mode and a label ("Relay") for people to read.
  void setOnModeChange(std::function<void(HybridTransportMode, const std::string&)> handler);
  void setOnTerminalFailure(std::function<void(const std::string&)> handler);

  // The five publishers of the relay leg.
  platform::Subject<core::ReceivedVideoFrame>& videoFrameReceived() { return relayLeg_->videoFrameReceived(); }
  platform::Subject<AudioFrame>& audioFrameReceived() { return relayLeg_->audioFrameReceived(); }
  platform::Subject<StreamMetadata>& metadataReceived() { return relayLeg_->metadataReceived(); }
  platform::Subject<color::ColorMetadataMessage>& colorMetadataReceived() { return relayLeg_->colorMetadataReceived(); }
  platform::Subject<color::TimecodeMessage>& timecodeReceived() { return relayLeg_->timecodeReceived(); }
  // The relay leg, for its statistics.
  QUICRelayReceiver& relayLeg() const { return *relayLeg_; }

  void start(std::string relayURL, std::string subscriberToken, std::string roomName);
  void stop();
  void updateRelaySubscriberToken(std::string token);
  void requestKeyframe(std::string reason);

 private:
  void relayStateChanged(QUICRelayReceiverState state);
  void setMode(HybridTransportMode mode);

  std::shared_ptr<QUICRelayReceiver> relayLeg_;
  mutable std::mutex mutex_;
  HybridTransportMode mode_ = HybridTransportMode::disconnected;
  bool stopped_ = false;
  bool failed_ = false;
  std::function<void(HybridTransportMode, const std::string&)> onModeChange_;
  std::function<void(const std::string&)> onTerminalFailure_;
};

}  // namespace qel::transport
