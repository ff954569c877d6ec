// The relay video reassembly and reorder buffers the receiver's video path
// uses, and the serial order of frame ids.
#pragma once

#include "transport/receivers/relay/quic_relay_reassembled_video_frame.hpp"
#include "transport/receivers/relay/quic_relay_video_chunk.hpp"
#include "transport/receivers/relay/quic_relay_video_reassembly_buffer.hpp"
#include "transport/receivers/relay/quic_relay_video_reorder_buffer.hpp"
#include "transport/receivers/relay/relay_frame_id_order.hpp"
