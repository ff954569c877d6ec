// Decompression sessions on libavcodec: FFmpeg's own H.264 and HEVC
// decoders and libdav1d for AV1, with slice threads and low delay, so each
// sample is decoded while decodeFrame runs and its picture is handed to the
// callback before it returns (reordered streams answer a sample when its
// picture leaves the reorder buffer). Pictures are pooled bi-planar pixel
// buffers of the requested format (drawn from the attributes' picture memory
// when they give one), with the stream's signalled colour and HDR metadata
// attached. H.264 and HEVC decode the luma of 8-bit 4:2:0 pictures straight
// into the picture ('420v', '420f'), and only the chroma is interleaved into
// it; every other picture is copied once from the decoder's frame. A picture
// the decoder still predicts from is held by the decoder as well and goes
// back to its pool only when both let it go.
//
// The libavcodec decoders run on the CPU; the decoding code treats this
// path as its accelerated one (it is the only decoder there is), so a
// session reports that it uses hardware. LibavDecoderOptions lets tests
// make it say otherwise.
//
// Thread note: a session serialises its operations with one mutex that is
// held while the callback runs; invalidate() takes it too, so no callback
// runs after it returns.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/video_decompression_session.hpp"

namespace qel::codecs {

struct LibavDecoderOptions {
  enum class HardwareAnswer : std::uint8_t {
    yes,         // sessions say they use hardware
    no,          // sessions say they do not
    unreported,  // sessions cannot say
    refused,     // sessions that demand hardware are refused
  };
  HardwareAnswer hardware = HardwareAnswer::yes;
  // Decoding threads (slices); 0 picks one per core, at most 8.
  int threadCount = 0;
  // Pictures a session's own pool keeps at most (picture memory given in
  // the attributes has its own bound), those the decoder still references
  // included; drawing past it fails the sample with kVTAllocationFailedErr.
  std::size_t maximumPooledPictures = 48;
};

std::shared_ptr<VideoDecompressionBackend> makeLibavDecompressionBackend(LibavDecoderOptions options = {});

}  // namespace qel::codecs
