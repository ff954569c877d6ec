// The QUIC layer's errors as failure classification reads them.
//
// The layer already attaches the facts of the layers beneath it (errno,
// GnuTLS code and verification status, close code). Where a kind implies a
// fact the layer did not attach (a timeout without its errno, a rejected or
// unpinned certificate without its GnuTLS code, an ALPN mismatch without
// either code), the fact is added, so the user hears the same sentence
// however the layer learnt of the failure. The kind's name also goes into
// the description: a cancelled operation is then told as one.
//
// Thread note: a pure function.
#pragma once

#include "platform/quic/quic_error.hpp"
#include "transport/transport_error.hpp"

namespace qel::transport {

TransportError transportError(const platform::quic::QuicError& error);

}  // namespace qel::transport
