// The QUIC transport settings of every connection the native libraries make
// (publishers and the relay receiver alike). Every field is set explicitly:
// ngtcp2 leaves unset limits at zero.
//
// Thread note: a pure function.
#pragma once

#include "platform/quic/quic_configuration.hpp"

namespace qel::native {

platform::quic::QuicTransportSettings nativeTransportSettings();

}  // namespace qel::native
