// Internal to the GPU layer: turns pending GL errors into an error value.
#pragma once

#include <expected>
#include <string_view>

#include "platform/gpu/gpu_error.hpp"

namespace qel::platform::gpu::detail {

// Drains every pending GL error; reports the first as glError with the
// operation's name ("glTexStorage2D: GL_INVALID_VALUE").
std::expected<void, GpuError> checkGl(std::string_view operation);

// Drops pending GL errors, so that checkGl after a call sees only its own.
void clearGlErrors();

}  // namespace qel::platform::gpu::detail
