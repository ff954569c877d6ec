// The service client's HTTP exchange is the platform's (platform/http); these
// names keep the service code and its tests as they were written.
#pragma once

#include "platform/http/http_transport.hpp"

namespace qel::services {

using platform::HttpHeaders;
using platform::HttpOutcome;
using platform::HttpReply;
using platform::HttpRequest;
using platform::HttpTransport;
using platform::HttpTransportError;
using platform::unsendableRequest;

}  // namespace qel::services
