// One client connection of the room server: its stream of records, its
// join (or admin call), its calls handed to the rules and the rules' events
// put back on the wire in the order they came.
//
//   handshake -> unjoined (one join or admin call at a time, small records,
//   a deadline) -> joined (admitted: full windows, datagrams) -> ended
//
// A record the server cannot read, or a peer that breaks the rules of the
// connection (a second stream, too much held), closes this connection with
// the reason; the rules see the client leave as if it had gone.
//
// Threads: the server's loop, except the port the rules deliver through
// (any thread; it only queues).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/runtime/ordered_mutex.hpp"
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/room/loopback_faulted_operations.hpp"
#include "platform/room/network/room_wire.hpp"

namespace qel::room_server {

class RoomServerCore;

class RoomSession : public std::enable_shared_from_this<RoomSession> {
 public:
  RoomSession(std::shared_ptr<RoomServerCore> core, std::shared_ptr<platform::quic::QuicConnection> connection);
  ~RoomSession();

  // Installs the handlers; call once, from the endpoint's accept handler.
  void start();
  // Ends the connection with an application close and the reason.
  void close(std::string_view reason);

  // An event from the rules (any thread): queued, then written on the loop.
  void deliver(platform::room::RoomEvent event, bool lossy);

  // A unit of a track this client subscribes to. Video is dropped while
  // the client is behind, and from then on until a keyframe; returns
  // whether the publisher should be asked for one now.
  // `record` is the encoded TrackMedia record.
  bool forwardMedia(const std::string& trackSid, platform::room::TrackKind kind, bool keyframe,
                    const std::vector<std::uint8_t>& record);
  // To this client as a publisher.
  void requestKeyframe(platform::room::TrackSource source);

 private:
  enum class Phase : std::uint8_t { unjoined, joined, ended };

  void onState(platform::quic::QuicConnectionState state);
  void onStream(std::shared_ptr<platform::quic::QuicStream> stream);
  void readMore();
  void onReceived(std::expected<platform::quic::QuicReceived, platform::quic::QuicError> received);
  void readDatagrams();
  void end();

  void handle(platform::room::wire::ClientRecord record);
  void handle(platform::room::wire::JoinCall call);
  void handle(platform::room::wire::GrantCall call);
  void handle(platform::room::wire::ServerDataCall call);
  // Whether an admin call may go ahead; refuses it (and counts the refusal)
  // when not.
  bool admitAdminCall(std::uint32_t requestId, const std::string& secret);
  void handle(platform::room::wire::PublishCall call);
  void handle(platform::room::wire::SwitchCall call);
  void handle(platform::room::wire::UpdateCall call);
  void handle(platform::room::wire::SubscribeCall call);
  void handle(platform::room::wire::VolumeCall call);
  void handle(platform::room::wire::LeaveCall call);
  void handle(platform::room::wire::MediaCall call);
  void handle(platform::room::wire::KeyframeCall call);
  void askForKeyframe(std::uint64_t publisher, platform::room::TrackSource source);
  void publish(platform::room::OutgoingData data, std::optional<std::uint32_t> requestId);
  void refuse(std::uint32_t requestId, const platform::room::RoomError& error);
  void leaveRules();

  void answer(platform::room::wire::ServiceRecord record);
  void flushEvents();
  void write(const std::vector<std::uint8_t>& record);

  std::shared_ptr<RoomServerCore> core_;
  std::shared_ptr<platform::quic::QuicConnection> connection_;
  std::shared_ptr<platform::quic::QuicStream> stream_;
  Phase phase_ = Phase::unjoined;
  std::string peer_;  // for the log: address and port
  std::string identity_;
  std::uint64_t clientId_ = 0;
  int refusedJoins_ = 0;
  int unjoinedRecords_ = 0;
  std::size_t maximumPayloadBytes_;
  platform::room::wire::RecordAssembler records_;
  bool reading_ = false;
  bool readAgain_ = false;
  std::size_t outboxBytes_ = 0;  // handed to the stream, not yet sent
  // Video tracks whose units were dropped, and when a keyframe was last
  // asked for.
  std::map<std::string, platform::MonotonicClock::time_point> waitingForKeyframe_;
  platform::TimerHandle joinTimer_;
  std::optional<platform::room::FaultedOperations> publishes_;
  std::optional<platform::room::FaultedOperations> switches_;

  // The rules' port: what it delivered, waiting for the loop.
  struct Port;
  std::shared_ptr<Port> port_;
  struct Queued {
    platform::room::RoomEvent event;
    bool lossy = false;
  };
  platform::OrderedMutex eventsMutex_{860, "room session events"};
  std::deque<Queued> events_;  // guarded by eventsMutex_
  bool flushPosted_ = false;   // guarded by eventsMutex_
};

}  // namespace qel::room_server
