#include "services/service_error.hpp"

namespace qel::services {

std::string describe(const ServiceError& error) {
  struct Visitor {
    std::string operator()(const ConnectionError& e) const { return e.description(); }
    std::string operator()(const core::ViewerWatermarkPolicyError& e) const { return std::string(e.description()); }
    std::string operator()(const HttpTransportError& e) const { return e.description(); }
    std::string operator()(const JsonReadError& e) const { return "Unreadable reply: " + e.error.description(); }
    std::string operator()(const JsonWriteError& e) const { return "Request could not be written: " + e.reason; }
    std::string operator()(const CancellationError&) const { return "Cancelled"; }
  };
  return std::visit(Visitor{}, error);
}

}  // namespace qel::services
