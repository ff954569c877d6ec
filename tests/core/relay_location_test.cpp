/*
 * Checks how an optional relay URL turns into an optional place name. A table of URL and expected
 * name pairs feeds one parameterized test, which passes the URL to RelayLocation::place and
 * compares the two optionals, so a URL without a usable host label must give nullopt and not an
 * empty string. The rows cover known labels, unknown labels that come back in upper case, and
 * inputs that name no place.
 */
#include "core/relay_location.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace qel::core {
namespace {

struct Case {
  std::optional<std::string_view> url;
  std::optional<std::string> place;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// A missing URL prints as "(none)", since an empty optional must not be dereferenced.
void PrintTo(const Case& c, std::ostream* os) { *os << (c.url ? *c.url : "(none)"); }

class RelayLocationTest : public testing::TestWithParam<Case> {};

TEST_P(RelayLocationTest, NamesThePlaceFromTheFirstHostLabel) {
  const auto& c = GetParam();
  EXPECT_EQ(RelayLocation::place(c.url), c.place) << (c.url ? *c.url : "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Places, RelayLocationTest,
    testing::Values(Case{"https://syd1.relay.example.com", "Sydney"}, Case{"quic://SYD.relay.example:443/x", "Sydney"},
                    Case{"https://lon.relay.example", "London"}, Case{"https://2lon3.relay.example", "London"},
                    Case{"https://fra2.relay.example", "FRA"},
                    Case{"https://lon-2.relay.example", "LON-"},  // only digits go; "lon-" is no known place
                    Case{"https://a1b2.relay.example", "A1B"},    // digits inside the label stay
                    Case{"https://.syd1..relay/", "Sydney"},      // empty labels are skipped
                    Case{"https://relay", "RELAY"},
                    // No place.
                    Case{std::nullopt, std::nullopt}, Case{"", std::nullopt}, Case{"syd1", std::nullopt},
                    Case{"syd1.relay.example.com", std::nullopt},  // no scheme: not a URL with a host
                    Case{"mailto:syd1@relay.example", std::nullopt}, Case{"file:///syd1", std::nullopt},
                    Case{"https://123.relay.example", std::nullopt},  // digits only
                    Case{"https://192.0.2.1:443", std::nullopt}, Case{"https://.../", std::nullopt},
                    Case{"https://syd 1.relay", std::nullopt}));

}  // namespace
}  // namespace qel::core
