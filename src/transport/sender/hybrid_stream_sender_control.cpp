// How viewers' control bytes reach the sender's handler, and which room
// participants count as viewers. The room calls in on its strand; the
// handling runs on the main loop, one message at a time in arrival order,
// with the viewers present when it runs.
#include <algorithm>
#include <cctype>

#include <spdlog/spdlog.h>

#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::transport {
namespace {

constexpr const char* kRoleAttribute = "qel.role";
// Identities the service gives its own participants.
constexpr std::string_view kServicePrefix = "qel-";

std::string trimmedLowerIdentity(std::string_view text) {
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return lowered;
}

}  // namespace

bool HybridStreamSender::isViewerIdentity(std::string_view identity) {
  const std::string normal = trimmedLowerIdentity(identity);
  return !normal.empty() && normal != "unknown" && normal.find("streamer") == std::string::npos;
}

std::optional<std::string> HybridStreamSender::viewerIdentity(const platform::room::RemoteParticipant& participant) {
  auto identity = participant.identity();
  if (!identity) return std::nullopt;
  if (!isViewerIdentity(*identity) || identity->starts_with(kServicePrefix)) return std::nullopt;
  if (const auto role = participant.attribute(kRoleAttribute); role && trimmedLowerIdentity(*role) == "streamer") {
    return std::nullopt;
  }
  if (!participant.permissions().canSubscribe) return std::nullopt;
  return identity;
}

std::unordered_set<std::string> HybridStreamSender::presentViewerIdentities() const {
  std::unordered_set<std::string> viewers;
  if (!room_) return viewers;
  for (const auto& participant : room_->remoteParticipants()) {
    if (auto identity = viewerIdentity(*participant)) viewers.insert(std::move(*identity));
  }
  return viewers;
}

void HybridStreamSender::roomDidReceiveData(platform::room::Room& room,
                                            const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                                            std::span<const std::uint8_t> payload, const std::string& topic) {
  if (topic != topics_.control) return;
  std::optional<std::string> senderIdentity = sender ? sender->identity() : std::nullopt;
  logger_->debug("Received control message: topic={} bytes={} sender={}", topic, payload.size(),
                 senderIdentity.value_or("<unattributed>"));
  // Only the participant object itself proves the sender is still here: one
  // that left and rejoined is a new object, and a message without one is
  // nobody's.
  mainLoop_.post([weak = weak_from_this(), room = &room, participant = sender,
                  data = std::vector<std::uint8_t>(payload.begin(), payload.end()),
                  senderIdentity = std::move(senderIdentity)] {
    const auto self = weak.lock();
    if (!self || !participant || room != self->room_.get()) return;
    const auto present = self->room_->remoteParticipants();
    if (std::ranges::find(present, participant) == present.end()) return;
    self->processControlMessage(data, senderIdentity, self->presentViewerIdentities());
  });
}

void HybridStreamSender::receiveControlData(std::vector<std::uint8_t> data, const std::string& topic,
                                            std::optional<std::string> senderIdentity) {
  if (topic != topics_.control) return;
  mainLoop_.post([weak = weak_from_this(), data = std::move(data), senderIdentity = std::move(senderIdentity)] {
    if (const auto self = weak.lock()) {
      self->processControlMessage(data, senderIdentity, self->presentViewerIdentities());
    }
  });
}

}  // namespace qel::transport
