// Which codec types the machine decodes on its accelerated path. Here that
// path is libavcodec: H.264 and HEVC with its own decoders, AV1 only with
// libdav1d (FFmpeg's native AV1 decoder needs a hardware device).
//
// Thread note: safe from any thread.
#pragma once

#include "platform/media/four_char_code.hpp"

namespace qel::codecs {

// True for 'avc1', 'hvc1' and 'av01' when their decoder is present; false
// for every other code.
bool isHardwareDecodeSupported(platform::FourCharCode codecType);

}  // namespace qel::codecs
