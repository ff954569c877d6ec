// The JSON members of the credential and the endpoint, for the decoders that
// carry them inside objects of their own (the signalling payloads). Brings
// nlohmann's header: include it from sources only.
#pragma once

#include <string_view>

#include "platform/data/json.hpp"
#include "transport/direct/quic_direct_client_auth.hpp"

namespace qel::transport {

platform::Json quicDirectClientAuthJSON(const QUICDirectClientAuth& auth);
platform::JsonResult<QUICDirectClientAuth> readQUICDirectClientAuth(const platform::Json& value, std::string_view path);
inline constexpr auto jsonQUICDirectClientAuth = [](const platform::Json& v, std::string_view p) {
  return readQUICDirectClientAuth(v, p);
};

platform::Json quicDirectEndpointJSON(const QUICDirectEndpoint& endpoint);
platform::JsonResult<QUICDirectEndpoint> readQUICDirectEndpoint(const platform::Json& value, std::string_view path);

}  // namespace qel::transport
