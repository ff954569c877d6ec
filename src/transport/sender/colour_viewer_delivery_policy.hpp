// Which viewer of a colour session gets the direct path and whether the
// sender must also fan out through the relay. The first viewer since the
// list was last empty is the only one ever offered the direct path: when it
// leaves, the others stay on the relay until every viewer has gone.
//
// Thread note: a plain value; the stream sender owns it.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qel::transport {

struct ColourViewerDeliveryPolicy {
  struct Decision {
    std::optional<std::string> primaryViewerIdentity;
    bool shouldAttemptP2P = false;  // the viewer just registered is the new primary
    bool relayFanoutRequired = false;
    int viewerCount = 0;

    friend bool operator==(const Decision&, const Decision&) = default;
  };

  using JoinDate = std::chrono::system_clock::time_point;

  std::vector<std::string> viewerJoinOrder;  // registration order, no duplicates
  std::optional<std::string> primaryViewerIdentity;
  bool primaryWasSelected = false;

  // Earlier join dates first, dated before undated, then by identity.
  static std::vector<std::string> orderedViewerIdentities(
      std::span<const std::pair<std::string, std::optional<JoinDate>>> viewers);

  Decision registerViewer(const std::string& identity);
  Decision removeViewer(const std::string& identity);
  Decision decision() const;
};

}  // namespace qel::transport
