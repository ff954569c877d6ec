#include "conference/editorial/authenticated_editorial_participant.hpp"

#include <utility>

#include "conference/editorial/editorial_text.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/room/participant.hpp"

namespace qel::conference {

namespace {
constexpr std::size_t kMaximumIdentityUnits = 160;
constexpr std::size_t kMaximumRoleUnits = 32;
}  // namespace

std::optional<AuthenticatedEditorialParticipant> AuthenticatedEditorialParticipant::make(
    std::string identity, std::optional<std::string_view> name, platform::room::ParticipantAttributes attributes) {
  if (!hasUtf16LengthIn(identity, 1, kMaximumIdentityUnits)) return std::nullopt;
  std::string shownName = identity;
  if (name) {
    const auto trimmed = core::trimmingWhitespaceAndNewlines(*name);
    if (hasUtf16LengthIn(trimmed, 1, kMaximumIdentityUnits)) shownName = std::string(trimmed);
  }
  return AuthenticatedEditorialParticipant{std::move(identity), std::move(shownName), std::move(attributes)};
}

std::optional<AuthenticatedEditorialParticipant> AuthenticatedEditorialParticipant::from(
    const platform::room::Participant& participant) {
  auto identity = participant.identity();
  if (!identity) return std::nullopt;
  platform::room::ParticipantAttributes attributes;
  if (!participant.permissions().canUpdateMetadata) {
    if (auto role = participant.attribute(std::string(kEditorialRoleAttribute))) {
      attributes.emplace(kEditorialRoleAttribute, std::move(*role));
    }
  }
  const auto name = participant.name();
  return make(std::move(*identity), name ? std::optional<std::string_view>(*name) : std::nullopt,
              std::move(attributes));
}

std::string AuthenticatedEditorialParticipant::role() const { return editorialRole(attributes); }

std::string editorialRole(const platform::room::ParticipantAttributes& attributes) {
  const auto found = attributes.find(std::string(kEditorialRoleAttribute));
  if (found == attributes.end()) return std::string(kEditorialDefaultRole);
  auto lowered = lowercasedText(found->second);
  if (!hasUtf16LengthIn(lowered, 1, kMaximumRoleUnits)) return std::string(kEditorialDefaultRole);
  return lowered;
}

bool editorialRoleIsModerator(const platform::room::ParticipantAttributes& attributes) {
  const auto role = editorialRole(attributes);
  return role == "owner" || role == "admin";
}

}  // namespace qel::conference
