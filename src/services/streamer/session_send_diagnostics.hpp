// The send loop reports each video send through transport's SendDiagnostics;
// the session counts it in its SessionDiagnostics, which core keeps free of
// transport. This forwards one to the other.
//
// Thread note: recordSend from any thread (the counters are atomics).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/session_diagnostics.hpp"
#include "transport/sender/send_diagnostics.hpp"

namespace qel::services {

class SessionSendDiagnostics final : public transport::SendDiagnostics {
 public:
  explicit SessionSendDiagnostics(std::shared_ptr<core::SessionDiagnostics> diagnostics)
      : diagnostics_(std::move(diagnostics)) {}

  void recordSend(std::uint64_t durationUs, std::uint64_t bytes) override {
    diagnostics_->recordSend(durationUs, bytes);
  }

 private:
  const std::shared_ptr<core::SessionDiagnostics> diagnostics_;
};

}  // namespace qel::services
