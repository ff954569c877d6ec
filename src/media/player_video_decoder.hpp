// The video decoder as the player reaches it: one decode per access
// unit and a reset. VideoToolboxPlayerDecoder adapts codecs::VideoDecoder;
// tests give a decoder that blocks, fails or succeeds on cue.
//
// A reset tears the stream state down (outstanding decodes fail with
// "Decoder reset"); the instance then waits for the next keyframe and
// decodes from it, so the player may keep using it after a failure.
//
// Threads: decode is awaited on the decode queue's worker; reset may be
// called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "codecs/decoder_vocabulary.hpp"
#include "codecs/video_decoder.hpp"

namespace qel::media {

class PlayerVideoDecoder {
 public:
  using Result = codecs::VideoDecoder::Result;
  virtual ~PlayerVideoDecoder() = default;
  virtual asio::awaitable<Result> decode(codecs::DecoderInputFrame frame) = 0;
  virtual void reset() = 0;
  // What the running session is (codec, size, output format, hardware), read
  // on the decoder's own queue; nothing without a session. The default
  // decoder of tests has none.
  virtual asio::awaitable<std::optional<codecs::VideoDecoderRuntimeDiagnostics>> runtimeDiagnostics();
};

// The configuration of every decoder the player makes.
inline codecs::DecoderConfig playerDecoderConfig() {
  return {.enableFrameInterpolation = true, .maxConsecutiveErrorsBeforeReset = 30, .maxPendingNonKeyframes = 60};
}

// The codec layer's decoder.
std::shared_ptr<PlayerVideoDecoder> makeVideoToolboxPlayerDecoder(const codecs::DecoderConfig& config);

// The text of a decode failure, as logs and the statistics show it.
std::string describeDecoderError(const codecs::VideoDecoderError& error);

}  // namespace qel::media
