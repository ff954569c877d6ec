// The pixel buffer type, declared for code that only passes buffers along
// (frame containers, queues) and so need not see its definition.
#pragma once

namespace qel::platform {
class PixelBuffer;
}  // namespace qel::platform
