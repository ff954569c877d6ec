// The video decoder: compressed H.264, HEVC and AV1 frames in, decoded
// pixel buffers out, one answer per request.
//
// Architecture note: the decoder keeps what a stream needs between frames
// (the running decompression session, the parameter sets or AV1 sequence
// header it was made from, non-keyframes that came before any session, and
// the requests handed to the session and not yet answered). Sessions come
// from DecoderSessionManager; their outputs come back through one callback
// and are matched to requests by a submission number that counts across
// sessions and resets, so a late output of an old session never answers a
// request of a new one. Failures are values: VideoDecoderError.
//
// Thread note: every step on the stream state runs on the decoder's serial
// queue "qel.decoder.queue", and every answer is given there (at
// destruction, on the releasing thread). The output callback may run on any
// thread; it touches only the three hand-over fields under outputLock_, which
// is never held while a completion, the session or another lock is called.
// Sessions being torn down keep the decoder alive until they are
// invalidated, and the destructor invalidates the current session before
// anything else, so no callback ever reaches a freed decoder.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "codecs/av1_sequence_header.hpp"
#include "codecs/decoder_session_manager.hpp"
#include "codecs/decoder_vocabulary.hpp"
#include "codecs/nal_unit.hpp"
#include "codecs/video_bit_reader.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::platform {
class SerialQueue;
class VideoFormatDescription;
}  // namespace qel::platform

namespace qel::codecs {

// Every failure of a request: a DecodingError, or the bit reader's
// `truncated` for an AV1 sequence header that ends early.
using VideoDecoderError = std::variant<DecodingError, VideoBitReader::Failure>;

class VideoDecoder : public std::enable_shared_from_this<VideoDecoder> {
 public:
  using Picture = std::shared_ptr<platform::PixelBuffer>;
  // The answer of a request: a picture (in `picture` mode always non-null)
  // or the error.
  using Result = std::expected<Picture, VideoDecoderError>;
  using Completion = std::move_only_function<void(Result)>;
  using ShouldSubmit = std::function<bool()>;

  // How a request's frame is handed to the session.
  enum class OutputMode : std::uint8_t {
    picture,    // decoded and output; answered with its picture
    fallback,   // output asynchronously; no picture when a later one was already delivered
    reference,  // decoded for reference only; answered with no picture
  };
  using OutputModeProvider = std::function<OutputMode()>;

  static std::shared_ptr<VideoDecoder> create(DecoderConfig config);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Decodes one frame in `picture` mode. Answers with the frame's picture or
  // an error, never with an earlier or made-up picture.
  asio::awaitable<Result> decode(DecoderInputFrame frame, ShouldSubmit shouldSubmit = {});
  // The same, answering through `completion` on the decoder's queue.
  void decode(DecoderInputFrame frame, ShouldSubmit shouldSubmit, Completion completion);

  // The second entry: the provider is asked (on the decoder's queue, at
  // most once) for frames where a mode other than `picture` is allowed. A
  // success with a null picture is an answer without picture.
  void decode(DecoderInputFrame frame, ShouldSubmit shouldSubmit, OutputModeProvider outputMode, Completion completion);

  // Starts the stream over after everything posted before: the session is
  // torn down, outstanding requests fail with "Decoder reset", parameter sets
  // and sequence header are forgotten. Returns at once.
  void reset();

  // What the running session is; no value without a session.
  asio::awaitable<std::optional<VideoDecoderRuntimeDiagnostics>> currentRuntimeDiagnostics();
  void currentRuntimeDiagnostics(std::move_only_function<void(std::optional<VideoDecoderRuntimeDiagnostics>)> answer);

  const DecoderConfig& config() const { return config_; }

 private:
  struct Token {};

 public:
  VideoDecoder(Token, DecoderConfig config);

 private:
  struct DecodeCompletion {
    std::uint64_t frameNumber = 0;
    OutputMode mode = OutputMode::picture;
    Completion callback;
  };
  struct DecodedFrame {
    std::uint64_t submission = 0;
    OSStatus status = noErr;
    Picture imageBuffer;
  };

  static void outputCallback(void* refCon, std::uint64_t submission, OSStatus status, Picture imageBuffer,
                             platform::MediaTime presentationTimeStamp);
  void handleDecoderOutput(std::uint64_t submission, OSStatus status, Picture imageBuffer);

  // On the decode queue.
  void runRequest(DecoderInputFrame frame, const ShouldSubmit& shouldSubmit, const OutputModeProvider& outputMode,
                  Completion completion);
  OutputMode chooseMode(const DecoderInputFrame& frame, const OutputModeProvider& provider);
  void submitFrame(const DecoderInputFrame& frame, OutputMode mode, Completion completion);
  void submitAV1Frame(const DecoderInputFrame& frame, OutputMode mode, Completion completion);
  std::expected<void, DecodingError> reconfigureSession(
      DecoderCodec codec, std::shared_ptr<const platform::VideoFormatDescription> description);
  void updateHighestTemporalId(DecoderCodec codec, const std::vector<NALUnit>& parameterSets);
  void decodeSample(const DecoderInputFrame& frame, core::SharedBytes data, OutputMode mode, Completion completion);
  void drainAsynchronousOutputs();
  void completeDecodedFrame(DecodedFrame output);
  void failPendingDecodes(const std::string& reason);
  void performReset();
  std::optional<VideoDecoderRuntimeDiagnostics> runtimeDiagnostics() const;

  const DecoderConfig config_;
  std::unique_ptr<platform::SerialQueue> decodeQueue_;

  // The following fields are used on decodeQueue_ only (and by the
  // destructor, when nothing else can run).
  std::optional<DecoderSessionManager::SessionHandle> sessionHandle_;
  std::map<DecoderCodec, std::vector<NALUnit>> parameterSetsByCodec_;
  std::optional<AV1SequenceHeader> av1SequenceHeader_;
  std::deque<DecoderInputFrame> pendingNonKeyframes_;
  Picture lastDecodedFrame_;
  std::uint64_t consecutiveErrors_ = 0;
  std::uint64_t nextSubmission_ = 1;
  std::uint8_t highestHEVCTemporalID_ = 0;
  std::int64_t consecutiveOmittedPictures_ = 0;
  std::uint64_t lastPictureSubmission_ = 0;
  std::map<std::uint64_t, DecodeCompletion> pendingDecodes_;
  bool sessionInvalidated_ = false;

  // Hand-over of session outputs; the following fields are guarded by
  // outputLock_.
  std::mutex outputLock_;
  std::optional<std::uint64_t> submittingFrame_;
  std::optional<DecodedFrame> synchronousOutput_;
  std::vector<DecodedFrame> asynchronousOutputs_;
};

// Colour a decoded picture does not carry itself, from its stream's
// description: primaries and matrix when absent; the transfer function when
// absent (or UseGamma), with the gamma level a UseGamma description needs
// (without one, neither is attached).
void copyColorAttachments(const platform::VideoFormatDescription& description, platform::PixelBuffer& picture);

// An action run at most once: by run(), from any thread, or at destruction
// when run() never came.
class VideoOneShotCleanup {
 public:
  explicit VideoOneShotCleanup(std::move_only_function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
  ~VideoOneShotCleanup() { run(); }
  VideoOneShotCleanup(const VideoOneShotCleanup&) = delete;
  VideoOneShotCleanup& operator=(const VideoOneShotCleanup&) = delete;

  void run() {
    std::move_only_function<void()> taken;
    {
      std::lock_guard lock(lock_);
      taken = std::move(cleanup_);
      cleanup_ = nullptr;
    }
    if (taken) taken();
  }

 private:
  std::mutex lock_;
  std::move_only_function<void()> cleanup_;  // guarded by lock_; empty once taken
};

}  // namespace qel::codecs
