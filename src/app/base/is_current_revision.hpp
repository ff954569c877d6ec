// The stale-work test of the media side, in its generic form: work captured
// a generation, an attempt and a value (an output instance, a configuration
// revision); under the guarding lock all three must still be the current
// ones. Two absent attempts are equal; a present one never equals an absent
// one.
//
// Threads: any; takes `guarded`'s lock once.
#pragma once

#include <cstdint>
#include <optional>

#include "app/base/guarded.hpp"
#include "platform/data/uuid.hpp"

namespace qel::app {

template <class State, class Value>
bool isCurrentRevision(const Value& captured, std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                       Guarded<State>& guarded, std::uint64_t State::*generationField,
                       std::optional<platform::Uuid> State::*attemptField, Value State::*valueField) {
  return guarded.with([&](const State& state) {
    return state.*generationField == generation && state.*attemptField == attempt && state.*valueField == captured;
  });
}

}  // namespace qel::app
