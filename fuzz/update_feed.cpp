// The update feed as the update check reads it, and versions as it orders
// them. Nothing crashes; an offered release is newer than the program, of
// an allowed channel, with a version that reads back and an https page.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "services/update_feed_client.hpp"
#include "services/update_version.hpp"

using namespace qel;

QEL_FUZZ_TARGET(update_feed, data, size) {
  const auto text = fuzz::asText(data, size);

  if (const auto version = services::UpdateVersion::parse(text)) {
    fuzz::require(!version->numbers.empty() && version->numbers.size() <= 4);
    fuzz::require(*version == *version);
  }

  const auto current = *services::UpdateVersion::parse("1.3.0");
  const std::set<std::string> allowed = size % 2 == 0 ? std::set<std::string>{"beta"} : std::set<std::string>{};
  const auto outcome = services::UpdateFeedClient::evaluate(text, current, allowed);
  if (outcome && outcome->has_value()) {
    const auto& update = **outcome;
    const auto offered = services::UpdateVersion::parse(update.version);
    fuzz::require(offered && *offered > current);
    fuzz::require(!update.channel || allowed.contains(*update.channel));
    fuzz::require(services::isHttpsURL(update.releasePage));
  }
  return 0;
}
