// Owning handles of libavcodec's context, frame and packet, freed with
// libavcodec's own functions. Internal to the codec layer: libavcodec stays
// out of every public header.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qel::codecs::libav {

struct ContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

using ContextHandle = std::unique_ptr<AVCodecContext, ContextFree>;
using FrameHandle = std::unique_ptr<AVFrame, FrameFree>;
using PacketHandle = std::unique_ptr<AVPacket, PacketFree>;

}  // namespace qel::codecs::libav
