// The platform's libcurl transport under the service client's name.
#pragma once

#include "platform/http/curl_http_transport.hpp"
#include "services/http_transport.hpp"

namespace qel::services {

using platform::CurlHttpTransport;

}  // namespace qel::services
