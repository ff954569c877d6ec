// Any bytes as an announced NDI source name: splitting it into machine and
// stream parts never fails, and both parts are substrings of the name itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/ndi/ndi_source_info.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"

using namespace qel;

namespace {

bool liesWithin(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

QEL_FUZZ_TARGET(ndi_source_name, data, size) {
  const capture::NDISourceInfo info("ndi-0", std::string(fuzz::asText(data, size)), "");
  const std::string_view name = info.name();
  const std::string_view machine = info.machineName();
  const std::string_view stream = info.streamName();
  fuzz::require(liesWithin(machine, name) && liesWithin(stream, name));
  fuzz::require(name.find(machine) != std::string_view::npos && name.find(stream) != std::string_view::npos);
  return 0;
}
