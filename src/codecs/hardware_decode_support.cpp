/*
 * Maps a codec type to a libavcodec decoder lookup made afresh on each call; it shows that the
 * decoder is registered, not that a given stream or size will decode.
 */
#include "codecs/hardware_decode_support.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/media/video_format_description.hpp"

namespace qel::codecs {

bool isHardwareDecodeSupported(platform::FourCharCode codecType) {
  switch (codecType) {
    case platform::kCMVideoCodecType_H264: return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr;
    case platform::kCMVideoCodecType_HEVC: return avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr;
    case platform::kCMVideoCodecType_AV1: return avcodec_find_decoder_by_name("libdav1d") != nullptr;
    default: return false;
  }
}

}  // namespace qel::codecs
