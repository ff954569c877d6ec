// One automation request message from the local socket: decoding never
// crashes, and an accepted request encodes and decodes to itself.
#include <cstddef>
#include <cstdint>

#include "fuzz_target.hpp"
#include "core/qel_automation_request.hpp"
#include "fuzz_support.hpp"

using namespace qel;

QEL_FUZZ_TARGET(automation_request, data, size) {
  auto request = core::QELAutomationRequest::decode(fuzz::asText(data, size));
  if (!request) return 0;
  auto text = request->encoded();
  fuzz::require(text.has_value());
  auto again = core::QELAutomationRequest::decode(*text);
  fuzz::require(again.has_value() && *again == *request);
  fuzz::requireJsonRoundTrip(*request);
  return 0;
}
