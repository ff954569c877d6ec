// Starting values of the transport module's owners, in one place so that an
// owner built in two places (a receiver and its test, the sender and the
// relay publisher) starts the same way. Each owner documents what it does
// with them; only the values live here.
//
// Values of types with defaults of their own (AudioPacketRecoveryBuffer,
// VideoFECDecoder, VideoPacketReassembler, ViewerVideoFormatCapabilities)
// stay with those types.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport {

struct ColourStreamReceiverDefaults {
  static constexpr std::chrono::nanoseconds directRedialGrace{10'000'000'000};
};

struct HybridP2PTransportDefaults {
  static constexpr double pathMonitorDebounceSeconds = 0.5;
  static constexpr std::string_view signalingTopic = "p2p-signaling";
  static constexpr std::size_t videoBackPressureThresholdBytes = 1'048'576;
};

struct HybridStreamReceiverDefaults {
  static constexpr std::int64_t maxPartialFrames = 200;
  static constexpr double partialFrameTimeoutSeconds = 3.0;
  static constexpr std::int64_t audioPacketDurationUs = 20'000;
};

struct HybridStreamSenderDefaults {
  static constexpr std::size_t chunkHeaderSize = videoChunkHeaderSize;
  static constexpr std::size_t referenceRecoveryLimit = 256;
};

struct ProgrammePictureRecoveryDefaults {
  static constexpr double sparseStallWaitSeconds = 35.0;
};

struct P2PStreamReceiverDefaults {
  static constexpr double partialFrameTimeoutSeconds = 5.0;
};

struct QUICDirectTransportDefaults {
  struct IncomingStreamBudget {
    std::size_t entries = 0;
    std::size_t bytes = 0;
  };
  static constexpr IncomingStreamBudget reverseStreamBudget{32, 8'388'608};
  static constexpr IncomingStreamBudget mediaStreamBudget{16, 33'554'432};
  static constexpr int fecGroupSize = 4;
};

struct QUICRelayReceiverDefaults {
  static constexpr int maxReconnectAttempts = 5;

  // ReconnectBackoff
  static constexpr double backoffBaseDelaySeconds = 1.0;
  static constexpr double backoffMultiplier = 2.0;
  static constexpr double backoffMaximumDelaySeconds = 30.0;
  static constexpr double backoffJitterRatio = 0.25;
  static constexpr double backoffHealthyUptimeSeconds = 30.0;

  static constexpr double connectionTimeoutSeconds = 8.0;
  static constexpr double experimentalConnectionTimeoutSeconds = 2.0;

  // VideoFECDecoder
  static constexpr int fecMaxPending = 50;
  static constexpr double fecMaxAgeSeconds = 2.0;

  // AudioConfig: aac, 48 kHz, 2 channels, 24 bits, "stereo".
  static constexpr int audioSampleRate = 48'000;
  static constexpr int audioChannels = 2;
  static constexpr int audioBitDepth = 24;
  static constexpr std::string_view audioChannelLayout = "stereo";
  static constexpr int audioFramesPerPacket = 1024;

  // Relay reassembly limits.
  static constexpr std::size_t reassemblyMaxFrameBytes = 16'777'216;
  static constexpr std::size_t reassemblyMaxChunks = 4'096;
  static constexpr std::size_t reassemblyMaxChunkBytes = 65'536;
  static constexpr std::size_t reassemblyMaxTotalBytes = 67'108'864;
  static constexpr std::size_t reassemblyMaxPartialFrames = 30;

  // Reorder buffer.
  static constexpr std::size_t reorderMaxFrames = 16;
  static constexpr std::size_t reorderMaxBytes = 16'777'216;
  static constexpr double reorderWaitSeconds = 0.05;
};

struct QUICRelayTransportDefaults {
  static constexpr std::string_view nativeRelayV3Variable = "QEL_NATIVE_RELAY_V3";
  static constexpr std::string_view nativeRelayV2Variable = "QEL_NATIVE_RELAY_V2";
  static constexpr std::size_t warmUpFrameBytes = 1'200;
  static constexpr std::chrono::milliseconds warmUpDelay{150};
};

struct VideoFECDecoderDefaults {
  static constexpr int maxPending = 50;
};

}  // namespace qel::transport
