/*
 * Keeps the registered viewers in order and names at most one of them primary. registerViewer and
 * removeViewer change that state and then return decision(), a snapshot computed from the fields.
 * Both normalize the identity first, so a viewer can be removed under another normal form than the
 * one it registered with. orderedViewerIdentities touches none of this state and returns
 * identities as given.
 */
#include "transport/sender/colour_viewer_delivery_policy.hpp"

#include <algorithm>

#include "platform/data/unicode_normalization.hpp"

namespace qel::transport {
namespace {

// Identities come from the room: one identity in two normal forms is one viewer.
std::string normalized(const std::string& identity) { return platform::nfcNormalized(identity).value_or(identity); }

}  // namespace

std::vector<std::string> ColourViewerDeliveryPolicy::orderedViewerIdentities(
    std::span<const std::pair<std::string, std::optional<JoinDate>>> viewers) {
  std::vector<std::pair<std::string, std::optional<JoinDate>>> sorted(viewers.begin(), viewers.end());
  // With b joined at 10:00, c at 09:00 and a undated, the result is c, b, a.
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) {
    if (a.second && b.second && *a.second != *b.second) return *a.second < *b.second;
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    return a.first < b.first;
  });
  std::vector<std::string> identities;
  identities.reserve(sorted.size());
  for (auto& viewer : sorted) identities.push_back(std::move(viewer.first));
  return identities;
}

ColourViewerDeliveryPolicy::Decision ColourViewerDeliveryPolicy::registerViewer(const std::string& viewer) {
  const std::string identity = normalized(viewer);
  // A repeated registration returns with shouldAttemptP2P false, so the primary registering again
  // starts no second attempt.
  if (std::ranges::find(viewerJoinOrder, identity) != viewerJoinOrder.end()) return decision();
  viewerJoinOrder.push_back(identity);
  auto result = decision();
  if (!primaryWasSelected && !primaryViewerIdentity) {
    primaryViewerIdentity = identity;
    primaryWasSelected = true;
    result = decision();
    result.shouldAttemptP2P = true;
  }
  return result;
}

ColourViewerDeliveryPolicy::Decision ColourViewerDeliveryPolicy::removeViewer(const std::string& viewer) {
  const std::string identity = normalized(viewer);
  std::erase(viewerJoinOrder, identity);
  if (primaryViewerIdentity == identity) primaryViewerIdentity.reset();
  // Only an empty list reopens the choice of a primary.
  if (viewerJoinOrder.empty()) primaryWasSelected = false;
  return decision();
}

ColourViewerDeliveryPolicy::Decision ColourViewerDeliveryPolicy::decision() const {
  const int count = int(viewerJoinOrder.size());
  // Viewers the relay must serve: three with a primary leave 2, a lone primary leaves 0 and needs
  // no fanout.
  const int served = count - (primaryViewerIdentity ? 1 : 0);
  return {primaryViewerIdentity, false, served > 0, count};
}

}  // namespace qel::transport
