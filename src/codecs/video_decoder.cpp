/*
 * Turns compressed video frames into pictures through a platform decompression session, answering
 * each request through its callback. Entry points post work to one serial queue, where a frame is
 * checked, given an output mode, turned into a sample and handed to the session. The session
 * answers through a static callback, during the hand-over or later on another thread; these
 * outputs meet the queue under `outputLock_` and are matched to `pendingDecodes_` by submission
 * number. The other decoding state belongs to the queue and needs no lock. A session is built from
 * a keyframe's parameter sets or sequence header, so decoding has to start at a keyframe.
 */
#include "codecs/video_decoder.hpp"

#include <algorithm>
#include <utility>

#include <spdlog/logger.h>

#include "codecs/format_description_builder.hpp"
#include "codecs/hevc_sps_parser.hpp"
#include "codecs/nalu_parser.hpp"
#include "platform/media/color_code_points.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/sample_buffer.hpp"
#include "platform/media/video_format_description.hpp"
#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::codecs {
namespace {

using platform::VideoFormatDescription;

// Requests outstanding at a hand-over beyond which the oldest expire.
constexpr std::size_t kMaximumOutstandingRequests = 10;
// Above this many outstanding requests, every frame is decoded as a picture.
constexpr std::size_t kMaximumOutstandingForOtherModes = 4;
// Frames in a row that may go without a picture.
constexpr std::int64_t kMaximumConsecutiveOmittedPictures = 5;
// Hand-over statuses after which the session cannot be used again.
constexpr OSStatus kCriticalStatuses[] = {kVTInvalidSessionErr, -17696};

constexpr std::string_view kGammaLevelExtension = "kCMFormatDescriptionExtension_GammaLevel";

// The logger is looked up once, on first use, and the same shared pointer is handed out
// afterwards.
const std::shared_ptr<spdlog::logger>& decoderLog() {
  static const auto log = platform::logger("qel.codecs.decoder");
  return log;
}

// Whatever is not HEVC maps to H.264, AV1 included, so AV1 has to be diverted before this is
// called; `submitFrame` does that in its first step.
NALCodec nalCodecOf(DecoderCodec codec) { return codec == DecoderCodec::hevc ? NALCodec::hevc : NALCodec::h264; }

std::string codecName(DecoderCodec codec) { return std::string(toWire(codec)); }

DecodingError failed(const DecoderInputFrame& frame, std::string reason) {
  return DecodingError::decodeFailed(frame.frameNumber, std::move(reason));
}

// The returned pointer refers into `units` and lasts no longer than that vector stays unchanged.
// Null means no unit has the type.
const NALUnit* firstOfType(const std::vector<NALUnit>& units, std::uint8_t type) {
  const auto found = std::find_if(units.begin(), units.end(), [&](const NALUnit& unit) { return unit.type == type; });
  return found == units.end() ? nullptr : &*found;
}

// SMPTE ST 428 (CIE XYZ) primaries: no picture path of ours handles them.
bool signalsXYZ(DecoderCodec codec, const std::vector<NALUnit>& sets, const VideoFormatDescription* description) {
  // HEVC is judged from the SPS itself (unit type 33), so the answer doesn't depend on whether a
  // format description could be made. A missing or unparsable SPS counts as not XYZ.
  if (codec == DecoderCodec::hevc) {
    const NALUnit* sps = firstOfType(sets, 33);
    if (sps == nullptr) return false;
    const auto info = NALUParser::parseHEVCSPS(sps->data);
    return info && info->colourPrimaries == 10;
  }
  // Without an HEVC SPS to read, the primaries come from the description's text extension,
  // translated to its code point; 10 is the XYZ value in both branches.
  std::optional<std::string> text;
  if (description != nullptr) text = description->textExtension(platform::kCMFormatDescriptionExtension_ColorPrimaries);
  return platform::colorPrimariesIntegerCodePointForString(text) == 10;
}

// The extension may be stored as a real or an integer: an integer 2 comes back as 2.0. A missing
// key or another value type gives nullopt.
std::optional<double> numberExtension(const VideoFormatDescription& description, std::string_view key) {
  const auto* value = description.extension(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* real = std::get_if<double>(value)) return *real;
  if (const auto* integer = std::get_if<std::int64_t>(value)) return static_cast<double>(*integer);
  return std::nullopt;
}

}  // namespace

// Fills in colour information the decoder left out, taking it from the stream's format
// description. Attachments already on the picture win, with one refinement for gamma: a picture
// that says UseGamma but lacks a level can still receive the level.
void copyColorAttachments(const VideoFormatDescription& description, platform::PixelBuffer& picture) {
  auto& attachments = picture.attachments();
  const auto fill = [&](std::string_view attachment, std::string_view extension) {
    if (attachments.contains(attachment)) return;
    if (auto text = description.textExtension(extension)) attachments.set(attachment, std::move(*text));
  };
  fill(platform::kCVImageBufferColorPrimariesKey, platform::kCMFormatDescriptionExtension_ColorPrimaries);
  fill(platform::kCVImageBufferYCbCrMatrixKey, platform::kCMFormatDescriptionExtension_YCbCrMatrix);

  const auto current = attachments.get(platform::kCVImageBufferTransferFunctionKey);
  // A transfer function other than UseGamma is complete by itself, so nothing is added. UseGamma
  // goes on, because it means little without a gamma level.
  if (current) {
    const auto* text = std::get_if<std::string>(&current->value);
    if (text == nullptr || *text != platform::kCVImageBufferTransferFunction_UseGamma) return;
  }
  const auto transfer = description.textExtension(platform::kCMFormatDescriptionExtension_TransferFunction);
  if (!transfer) return;
  if (*transfer == platform::kCVImageBufferTransferFunction_UseGamma &&
      !attachments.contains(platform::kCVImageBufferGammaLevelKey)) {
    // The level is set before the transfer function, and a missing level ends the function. A
    // picture therefore never gets UseGamma from here without a gamma level beside it.
    const auto gamma = numberExtension(description, kGammaLevelExtension);
    if (!gamma) return;
    attachments.set(platform::kCVImageBufferGammaLevelKey, *gamma);
  }
  if (!current) attachments.set(platform::kCVImageBufferTransferFunctionKey, *transfer);
}

// ---- Creation and destruction ----------------------------------------------------

std::shared_ptr<VideoDecoder> VideoDecoder::create(DecoderConfig config) {
  // The decoder must be owned by a `shared_ptr`, since its entries and session changes call
  // `shared_from_this()` or `weak_from_this()`.
  return std::make_shared<VideoDecoder>(Token{}, config);
}

VideoDecoder::VideoDecoder(Token, DecoderConfig config)
    : config_(config), decodeQueue_(std::make_unique<platform::SerialQueue>("qel.decoder.queue", "qel-decoder")) {}

VideoDecoder::~VideoDecoder() {
  // First the session, synchronously: once it is invalidated no output
  // callback can reach this object.
  if (sessionHandle_ && sessionHandle_->session) {
    sessionHandle_->session->waitForAsynchronousFrames();
    sessionHandle_->session->invalidate();
  }
  // Each request fails with its own frame number, as every other failure
  // of a request does, so callers can tell which frame was lost.
  auto pending = std::exchange(pendingDecodes_, {});
  // These callbacks run on whichever thread drops the last reference, which need not be the decode
  // queue.
  for (auto& [submission, request] : pending) {
    request.callback(std::unexpected(DecodingError::decodeFailed(request.frameNumber, "Decoder deallocated")));
  }
}

// ---- Entries ----------------------------------------------------------------------

asio::awaitable<VideoDecoder::Result> VideoDecoder::decode(DecoderInputFrame frame, ShouldSubmit shouldSubmit) {
  // The lambda captures the parameters by reference; they live in the coroutine frame, which lasts
  // until the awaited completion has resumed it.
  auto op = platform::awaitCompletion<Result>([&](platform::Completer<Result> done) -> platform::CompletionCleanup {
    decode(std::move(frame), std::move(shouldSubmit),
           [done = std::move(done)](Result result) mutable { done(std::move(result)); });
    return {};
  });
  co_return co_await std::move(op);
}

void VideoDecoder::decode(DecoderInputFrame frame, ShouldSubmit shouldSubmit, Completion completion) {
  // Copied out first because `frame` is moved into the call below while the completion still needs
  // the number.
  const std::uint64_t frameNumber = frame.frameNumber;
  decode(
      std::move(frame), std::move(shouldSubmit), [] { return OutputMode::picture; },
      [frameNumber, completion = std::move(completion)](Result result) mutable {
        // Internally a success may carry an empty picture, meaning the output was omitted on
        // purpose. Callers of this overload asked for a picture, so for them an empty one becomes
        // an error.
        if (result && !*result) {
          result = std::unexpected(DecodingError::decodeFailed(frameNumber, "Missing decoded picture"));
        }
        completion(std::move(result));
      });
}

void VideoDecoder::decode(DecoderInputFrame frame, ShouldSubmit shouldSubmit, OutputModeProvider outputMode,
                          Completion completion) {
  // The posted task holds a strong reference, so the decoder can't be destroyed while a request is
  // still waiting in the queue.
  decodeQueue_->post([self = shared_from_this(), frame = std::move(frame), shouldSubmit = std::move(shouldSubmit),
                      outputMode = std::move(outputMode), completion = std::move(completion)]() mutable {
    self->runRequest(std::move(frame), shouldSubmit, outputMode, std::move(completion));
  });
}

void VideoDecoder::reset() {
  // Only a weak reference here: a reset isn't worth keeping the decoder alive for, and after
  // destruction it does nothing.
  decodeQueue_->post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->performReset();
  });
}

asio::awaitable<std::optional<VideoDecoderRuntimeDiagnostics>> VideoDecoder::currentRuntimeDiagnostics() {
  using Answer = std::optional<VideoDecoderRuntimeDiagnostics>;
  auto op = platform::awaitCompletion<Answer>([&](platform::Completer<Answer> done) -> platform::CompletionCleanup {
    currentRuntimeDiagnostics([done = std::move(done)](Answer answer) mutable { done(std::move(answer)); });
    return {};
  });
  co_return co_await std::move(op);
}

void VideoDecoder::currentRuntimeDiagnostics(
    std::move_only_function<void(std::optional<VideoDecoderRuntimeDiagnostics>)> answer) {
  // Answered from the decode queue, so the reply reflects the requests and resets posted before
  // it, and `sessionHandle_` is read without racing them.
  decodeQueue_->post(
      [self = shared_from_this(), answer = std::move(answer)]() mutable { answer(self->runtimeDiagnostics()); });
}

// Must run on the decode queue. Returns nullopt while there is no session, for example before the
// first keyframe or after a reset.
std::optional<VideoDecoderRuntimeDiagnostics> VideoDecoder::runtimeDiagnostics() const {
  if (!sessionHandle_) return std::nullopt;
  const auto& description = *sessionHandle_->formatDescription;
  const auto dimensions = description.dimensions();
  return VideoDecoderRuntimeDiagnostics{
      .codec = sessionHandle_->codec,
      .width = dimensions.width,
      .height = dimensions.height,
      .outputPixelFormat = sessionHandle_->outputPixelFormat,
      .hardwareAcceleration = DecoderSessionManager::hardwareAcceleration(*sessionHandle_->session, description),
  };
}

// ---- Submission ----------------------------------------------------------------

void VideoDecoder::runRequest(DecoderInputFrame frame, const ShouldSubmit& shouldSubmit,
                              const OutputModeProvider& outputMode, Completion completion) {
  // Finished outputs are settled first, so that `chooseMode` sees the true number of outstanding
  // requests and the latest decoded picture.
  drainAsynchronousOutputs();
  // Asked when the request's turn comes, not when it was posted, so a caller can withdraw a frame
  // that is still queued. An empty function counts as consent.
  if (shouldSubmit && !shouldSubmit()) {
    completion(std::unexpected(failed(frame, "Decoder submission invalidated")));
    return;
  }
  const OutputMode mode = chooseMode(frame, outputMode);
  submitFrame(frame, mode, std::move(completion));
}

// Decides whether the frame must yield a picture. Keyframes, frames before the session's first
// picture and a backlog above four are decoded as pictures without asking the provider: with four
// outstanding it is asked, with five it is not.
VideoDecoder::OutputMode VideoDecoder::chooseMode(const DecoderInputFrame& frame, const OutputModeProvider& provider) {
  if (frame.isKeyframe || !lastDecodedFrame_ || pendingDecodes_.size() > kMaximumOutstandingForOtherModes ||
      !provider) {
    return OutputMode::picture;
  }
  const OutputMode asked = provider();
  // After five omitted pictures in a row the next reference request becomes a fallback, which asks
  // the session for output. `decodeSample` then sets the count back to zero, so up to five more
  // may be omitted.
  if (asked == OutputMode::reference && consecutiveOmittedPictures_ >= kMaximumConsecutiveOmittedPictures) {
    return OutputMode::fallback;
  }
  return asked;
}

// Prepares an H.264 or HEVC frame: collects parameter sets from keyframes, rebuilds the session
// when they call for it, converts Annex B data and passes the result to `decodeSample`. Each early
// return answers the completion first, so no request is left hanging.
void VideoDecoder::submitFrame(const DecoderInputFrame& frame, OutputMode mode, Completion completion) {
  if (frame.codec == DecoderCodec::av1) {
    submitAV1Frame(frame, mode, std::move(completion));
    return;
  }
  if (!sessionHandle_ && !frame.isKeyframe) {
    // With a limit of 3, a fourth frame pushes out the oldest and the reported count stays 3. The
    // emptiness check matters for a limit of 0, where `pop_front` would otherwise run on an empty
    // container; one frame is then held.
    if (static_cast<std::int64_t>(pendingNonKeyframes_.size()) >= config_.maxPendingNonKeyframes &&
        !pendingNonKeyframes_.empty()) {
      pendingNonKeyframes_.pop_front();
    }
    pendingNonKeyframes_.push_back(frame);
    completion(
        std::unexpected(DecodingError::waitingForKeyframe(static_cast<std::int64_t>(pendingNonKeyframes_.size()))));
    return;
  }

  const auto data = core::bytesOf(frame.data);
  const NALCodec nalCodec = nalCodecOf(frame.codec);
  const bool annexB = NALUParser::isAnnexB(data);

  // Starts out sharing the caller's bytes and is replaced only when Annex B data has to be
  // converted.
  core::SharedBytes sampleData = frame.data;
  std::optional<std::vector<NALUnit>> newSets;
  if (frame.isKeyframe) {
    NALUParser::AccessUnitPreparation preparation;
    preparation.collectParameterSets = true;
    preparation.convert = annexB;
    // Room for a quarter more than the input, 1250 bytes for 1000, so that output which grows
    // during conversion seldom reallocates.
    if (annexB) preparation.output.reserve(data.size() + data.size() / 4);
    NALUParser::prepareAccessUnit(data, annexB, nalCodec, preparation);
    if (annexB) sampleData = core::makeSharedBytes(std::move(preparation.output));
    // HEVC needs VPS, SPS and PPS, H.264 only SPS and PPS. Any other count leaves `newSets` empty,
    // and the keyframe is treated as bringing no new configuration.
    const std::size_t complete = frame.codec == DecoderCodec::hevc ? 3 : 2;
    if (preparation.parameterSets.size() == complete) {
      auto sets = std::move(preparation.parameterSets);
      // Sorted by unit type so that the comparison with the stored sets doesn't depend on the
      // order in which the stream sent them.
      std::sort(sets.begin(), sets.end(), [](const NALUnit& a, const NALUnit& b) { return a.type < b.type; });
      newSets = std::move(sets);
    }
  }

  const auto stored = parameterSetsByCodec_.find(frame.codec);
  const bool setsChanged = newSets && (stored == parameterSetsByCodec_.end() || stored->second != *newSets);
  bool makeSession = false;
  if (!sessionHandle_ || sessionHandle_->codec != frame.codec || setsChanged) {
    makeSession = true;
  } else if (sessionInvalidated_) {
    // After a critical error, unchanged sets are enough to rebuild, but they must come with this
    // keyframe. Other frames fail further down until one arrives.
    makeSession = newSets.has_value();
  }

  if (makeSession) {
    // A keyframe must bring its own sets; it doesn't fall back on remembered ones. A non-keyframe
    // gets here when the codec differs from the session's, and uses the sets last accepted for its
    // codec.
    const std::vector<NALUnit>* sets = nullptr;
    if (frame.isKeyframe) {
      if (newSets) sets = &*newSets;
    } else if (stored != parameterSetsByCodec_.end()) {
      sets = &stored->second;
    }
    if (sets == nullptr) {
      completion(std::unexpected(
          DecodingError::sessionCreationFailed("No complete parameter sets for " + codecName(frame.codec))));
      return;
    }
    const std::vector<NALUnit> chosen = *sets;  // the map may change below
    auto description = NALUParser::createFormatDescription(chosen, nalCodec);
    // Tested before the missing-description check, because HEVC can be recognised from the SPS
    // alone. The reset drops the old session and its sets, so following frames can't be decoded
    // with a configuration the stream has left.
    if (signalsXYZ(frame.codec, chosen, description ? &*description : nullptr)) {
      performReset();
      completion(std::unexpected(
          DecodingError::sessionCreationFailed("Unsupported ST 428 XYZ primaries in " + codecName(frame.codec))));
      return;
    }
    if (!description) {
      completion(std::unexpected(
          DecodingError::sessionCreationFailed("Invalid " + codecName(frame.codec) + " parameter sets")));
      return;
    }
    if (auto made =
            reconfigureSession(frame.codec, std::make_shared<const VideoFormatDescription>(std::move(*description)));
        !made) {
      completion(std::unexpected(std::move(made.error())));
      return;
    }
    // Sets are recorded only once the session exists. If creation fails, the stored sets stay as
    // they were and a later keyframe with the same new sets tries again.
    updateHighestTemporalId(frame.codec, chosen);
    parameterSetsByCodec_[frame.codec] = chosen;
    pendingNonKeyframes_.clear();
  }

  // Reached when the session is broken and this frame couldn't replace it. It fails here instead
  // of being handed to a dead session.
  if (sessionInvalidated_) {
    completion(std::unexpected(failed(frame, "Session invalidated")));
    return;
  }

  if (!frame.isKeyframe && annexB) {
    // Only reference mode may skip a frame by its temporal layer; in the other modes layer 0 turns
    // the check off, since a picture is wanted. A skipped frame is answered with an empty picture
    // and counts towards the omission limit.
    const std::uint8_t layer = mode == OutputMode::reference ? highestHEVCTemporalID_ : 0;
    NALUParser::AccessUnitPreparation preparation;
    preparation.convert = true;
    preparation.temporalLayer = layer;
    preparation.layerCheck = frame.codec == DecoderCodec::hevc && layer >= 1 && layer <= 6;
    preparation.output.reserve(data.size() + data.size() / 4);
    NALUParser::prepareAccessUnit(data, true, nalCodec, preparation);
    if (preparation.layerCheck && preparation.layerMatch) {
      // Only the highest temporal sub-layer, which nothing references:
      // skipped without reaching the session.
      ++consecutiveOmittedPictures_;
      completion(Picture{});
      return;
    }
    sampleData = core::makeSharedBytes(std::move(preparation.output));
  }
  decodeSample(frame, std::move(sampleData), mode, std::move(completion));
}

void VideoDecoder::submitAV1Frame(const DecoderInputFrame& frame, OutputMode mode, Completion completion) {
  if (!decompressionBackend()->isHardwareDecodeSupported(platform::kCMVideoCodecType_AV1) ||
      !isHardwareAV1DecodeSupported()) {
    completion(std::unexpected(DecodingError::unsupportedCodec("AV1")));
    return;
  }
  // Captures by reference and is evaluated afresh at each call, so the second use below sees a
  // session made in between.
  const auto usable = [&] {
    return sessionHandle_ && sessionHandle_->codec == DecoderCodec::av1 && !sessionInvalidated_;
  };
  if (frame.isKeyframe) {
    auto found = AV1SequenceHeader::find(core::bytesOf(frame.data));
    if (!found) {
      completion(std::unexpected(std::move(found.error())));
      return;
    }
    // A keyframe without a sequence header passes through and relies on the current session. An
    // unchanged header keeps a usable session; a changed one, or a session that is absent, broken
    // or for another codec, leads to a new session.
    if (*found && !(usable() && av1SequenceHeader_ == **found)) {
      auto description = (*found)->makeFormatDescription();
      if (!description) {
        completion(std::unexpected(std::move(description.error())));
        return;
      }
      if (auto made = reconfigureSession(DecoderCodec::av1,
                                         std::make_shared<const VideoFormatDescription>(std::move(*description)));
          !made) {
        completion(std::unexpected(std::move(made.error())));
        return;
      }
      // Stored after the session was made, so a failed creation isn't mistaken for a matching
      // configuration later.
      av1SequenceHeader_ = std::move(**found);
      pendingNonKeyframes_.clear();
    }
  }
  if (!usable()) {
    completion(
        std::unexpected(DecodingError::sessionCreationFailed("Waiting for an AV1 keyframe with a sequence header")));
    return;
  }
  decodeSample(frame, frame.data, mode, std::move(completion));
}

// Replaces the session. The new one is created before the old is touched, so on failure the old
// session and its outstanding requests carry on.
std::expected<void, DecodingError> VideoDecoder::reconfigureSession(
    DecoderCodec codec, std::shared_ptr<const VideoFormatDescription> description) {
  auto created = DecoderSessionManager::createSession(
      std::move(description), codec, DecompressionOutputCallbackRecord{&VideoDecoder::outputCallback, this},
      config_.pictureMemory);
  if (!created) return std::unexpected(std::move(created.error()));
  if (sessionHandle_) {
    // The session's callback record holds this decoder as a raw pointer, so teardown is given a
    // strong reference along with the old session.
    DecoderSessionManager::teardown(std::move(*sessionHandle_), shared_from_this());
    sessionHandle_.reset();
    // Outputs of the old session can no longer be matched after this. Should one still arrive, its
    // submission number finds no entry, as numbers aren't reused for the new session.
    failPendingDecodes("Session reconfigured");
  }
  sessionHandle_ = std::move(*created);
  sessionInvalidated_ = false;
  lastDecodedFrame_.reset();
  consecutiveOmittedPictures_ = 0;
  consecutiveErrors_ = 0;
  return {};
}

// The TemporalId of the stream's highest sub-layer, when the SPS names the
// VPS, the VPS declares a single layer and both declare the same number of
// sub-layers; 0 otherwise (and always for H.264).
void VideoDecoder::updateHighestTemporalId(DecoderCodec codec, const std::vector<NALUnit>& parameterSets) {
  // Cleared first, so that every early return below leaves 0, which switches layer skipping off.
  highestHEVCTemporalID_ = 0;
  if (codec != DecoderCodec::hevc) return;
  const NALUnit* vps = firstOfType(parameterSets, 32);
  if (vps == nullptr || vps->data.size() < 4) return;
  const NALUnit* sps = firstOfType(parameterSets, 33);
  if (sps == nullptr || sps->data.size() < 3) return;
  // The first two bytes of each unit are the NAL header. Example: VPS bytes 0x0C 0x03 and SPS byte
  // 0x03 agree on VPS id 0, declare one layer and both hold 1 in the sub-layer bits, giving
  // TemporalId 1. The field can hold up to 7, but `submitFrame` acts on 1 to 6.
  const std::uint8_t a = vps->data[2];
  const std::uint8_t b = vps->data[3];
  const std::uint8_t c = sps->data[2];
  if ((a >> 4) != (c >> 4) || (a & 0x03) != 0 || (b >> 4) != 0 || ((b >> 1) & 0x07) != ((c >> 1) & 0x07)) return;
  highestHEVCTemporalID_ = static_cast<std::uint8_t>((c >> 1) & 0x07);
}

// Registers the request and hands the sample to the session. Callers must have made sure that a
// session exists, since the handle is dereferenced at once.
void VideoDecoder::decodeSample(const DecoderInputFrame& frame, core::SharedBytes data, OutputMode mode,
                                Completion completion) {
  // A copy, so this submission keeps to one session and description even if a callback run below
  // leads to `sessionHandle_` changing.
  const auto handle = *sessionHandle_;
  const auto sample =
      platform::SampleBuffer::create(std::move(data), handle.formatDescription,
                                     platform::SampleTimingInfo{.duration = platform::MediaTime(1, 30),
                                                                .presentationTimeStamp = frame.timestamp,
                                                                .decodeTimeStamp = frame.timestamp});
  // Nothing has been registered yet, so answering the request is all the cleanup needed.
  if (!sample) {
    completion(std::unexpected(failed(frame, "Failed to create CMSampleBuffer")));
    return;
  }

  // The same frame handed over again: the older request gives way.
  if (const auto duplicate =
          std::find_if(pendingDecodes_.begin(), pendingDecodes_.end(),
                       [&](const auto& entry) { return entry.second.frameNumber == frame.frameNumber; });
      duplicate != pendingDecodes_.end()) {
    // Taken out of the map before its callback runs, so the callback can't meet a half-removed
    // entry.
    auto request = std::move(duplicate->second);
    pendingDecodes_.erase(duplicate);
    request.callback(std::unexpected(DecodingError::decodeFailed(request.frameNumber, "Duplicate decode")));
  }
  // No timer: requests expire by being the oldest when a new one comes.
  while (pendingDecodes_.size() > kMaximumOutstandingRequests) {
    // With eleven waiting, one expires and ten stay; the new request then makes eleven again. If
    // the session still answers the expired one, `completeDecodedFrame` finds no entry and drops
    // the output.
    auto oldest = pendingDecodes_.begin();
    auto request = std::move(oldest->second);
    pendingDecodes_.erase(oldest);
    request.callback(std::unexpected(DecodingError::decodeFailed(request.frameNumber, "Decode timeout")));
  }

  // Submission numbers rise by one for each hand-over and identify it to the session. Frame
  // numbers won't do, because the same frame may be handed over twice.
  const std::uint64_t submission = nextSubmission_++;
  // Registered before the hand-over, as the output may arrive while `decodeFrame` is still
  // running.
  pendingDecodes_.emplace(submission, DecodeCompletion{frame.frameNumber, mode, std::move(completion)});
  // No flags means a synchronous decode with output, which picture mode uses. The other modes
  // decode asynchronously, and reference mode also tells the session not to emit the picture.
  DecodeFrameFlags flags = 0;
  switch (mode) {
    case OutputMode::reference:
      ++consecutiveOmittedPictures_;
      flags = kVTDecodeFrame_EnableAsynchronousDecompression | kVTDecodeFrame_DoNotOutputFrame;
      break;
    case OutputMode::fallback:
      consecutiveOmittedPictures_ = 0;
      flags = kVTDecodeFrame_EnableAsynchronousDecompression;
      break;
    case OutputMode::picture: consecutiveOmittedPictures_ = 0; break;
  }

  {
    std::lock_guard lock(outputLock_);
    // Tells `handleDecoderOutput` that an output with this number belongs to the call in progress
    // and goes to `synchronousOutput_`, without posting a drain.
    submittingFrame_ = submission;
  }
  // Called without `outputLock_`, because the output callback takes that lock itself and may run
  // inside this call.
  const OSStatus status = handle.session->decodeFrame(*sample, flags, submission);
  std::optional<DecodedFrame> taken;
  {
    std::lock_guard lock(outputLock_);
    // Taking the output and ending the marker happen under one lock, so an output is either
    // collected here or goes to the asynchronous list, never lost between the two.
    taken = std::exchange(synchronousOutput_, std::nullopt);
    submittingFrame_.reset();
  }

  if (status == noErr) {
    if (taken) {
      // Outputs that arrived earlier are completed before this one, so older frames are answered
      // first and a fallback picture among them isn't judged outdated by this newer one. Without a
      // taken output, the answer comes through a later drain.
      drainAsynchronousOutputs();
      completeDecodedFrame(std::move(*taken));
    }
    return;
  }
  // Its own request is removed before the others are failed, so it gets the precise hand-over
  // error below and is answered just once.
  auto request = pendingDecodes_.extract(submission);
  if (std::find(std::begin(kCriticalStatuses), std::end(kCriticalStatuses), status) != std::end(kCriticalStatuses)) {
    sessionInvalidated_ = true;
    failPendingDecodes("VT critical error " + std::to_string(status));
  }
  if (!request.empty()) {
    request.mapped().callback(std::unexpected(failed(frame, "VTDecodeFrame error " + std::to_string(status))));
  }
}

// ---- Completion ----------------------------------------------------------------

void VideoDecoder::outputCallback(void* refCon, std::uint64_t submission, OSStatus status, Picture imageBuffer,
                                  platform::MediaTime) {
  // The context pointer is the decoder given at session creation; submission number 0 is treated
  // as not belonging to a request.
  if (refCon == nullptr || submission == 0) return;
  static_cast<VideoDecoder*>(refCon)->handleDecoderOutput(submission, status, std::move(imageBuffer));
}

// May run on a thread of the session, so it only files the output under the lock and leaves
// `pendingDecodes_` and the callbacks to the decode queue.
void VideoDecoder::handleDecoderOutput(std::uint64_t submission, OSStatus status, Picture imageBuffer) {
  bool firstPending = false;
  {
    std::lock_guard lock(outputLock_);
    DecodedFrame output{submission, status, std::move(imageBuffer)};
    if (submittingFrame_ == submission) {
      synchronousOutput_ = std::move(output);
    } else {
      // Only the output that finds the list empty posts a drain. If three arrive before the queue
      // gets to them, one task handles all three; the drain empties the list, so the next arrival
      // posts again.
      firstPending = asynchronousOutputs_.empty();
      asynchronousOutputs_.push_back(std::move(output));
    }
  }
  if (!firstPending) return;
  // Later outputs ride along with this drain. A decoder being destroyed
  // has invalidated its session already; its outputs are not drained.
  if (auto self = weak_from_this().lock()) {
    decodeQueue_->post([self = std::move(self)] { self->drainAsynchronousOutputs(); });
  }
}

// Must run on the decode queue. The list is swapped out under the lock and completed after
// releasing it, so request callbacks don't hold up the session's output thread.
void VideoDecoder::drainAsynchronousOutputs() {
  std::vector<DecodedFrame> outputs;
  {
    std::lock_guard lock(outputLock_);
    outputs.swap(asynchronousOutputs_);
  }
  for (auto& output : outputs) completeDecodedFrame(std::move(output));
}

// Settles one output: removes its request, then answers with an empty picture, the decoded picture
// or an error. Removal comes first, so a request can't be answered a second time.
void VideoDecoder::completeDecodedFrame(DecodedFrame output) {
  auto found = pendingDecodes_.extract(output.submission);
  if (found.empty()) return;  // expired, failed, reset or answered already
  DecodeCompletion request = std::move(found.mapped());

  // A fallback picture is withheld once a newer one was delivered: with 8 as the last picture
  // submission, output 7 is answered empty while 9 is delivered. This keeps late pictures from
  // stepping back behind newer ones.
  const bool omitted = request.mode == OutputMode::reference ||
                       (request.mode == OutputMode::fallback && lastPictureSubmission_ > output.submission);
  if (omitted && output.status == noErr) {
    consecutiveErrors_ = 0;
    request.callback(Picture{});
    return;
  }
  // Success without an image, when one was wanted, falls through to the error path and counts as a
  // failure.
  if (output.status == noErr && output.imageBuffer) {
    if (sessionHandle_) copyColorAttachments(*sessionHandle_->formatDescription, *output.imageBuffer);
    lastPictureSubmission_ = output.submission;
    lastDecodedFrame_ = output.imageBuffer;
    consecutiveErrors_ = 0;
    request.callback(std::move(output.imageBuffer));
    return;
  }
  ++consecutiveErrors_;
  // With a limit of 3, the fourth error in a row causes the reset; any success in between starts
  // the count anew.
  if (consecutiveErrors_ > config_.maxConsecutiveErrorsBeforeReset) {
    decoderLog()->warn("Too many consecutive errors ({}), resetting decoder", consecutiveErrors_);
    // The reset fails all the other outstanding requests. This one was already extracted, so it
    // still gets its own error afterwards.
    performReset();
  }
  request.callback(std::unexpected(
      DecodingError::decodeFailed(request.frameNumber, "VT callback error " + std::to_string(output.status))));
}

// The map is emptied before the first callback runs, so callbacks see no outstanding requests and
// the loop works on a private copy.
void VideoDecoder::failPendingDecodes(const std::string& reason) {
  auto pending = std::exchange(pendingDecodes_, {});
  for (auto& [submission, request] : pending) {
    request.callback(std::unexpected(DecodingError::decodeFailed(request.frameNumber, reason)));
  }
}

// Returns to the state before the first keyframe and must run on the decode queue. Unlike a
// reconfiguration it also forgets the parameter sets and sequence header, so the next session has
// to come from a keyframe. Submission numbering isn't reset, which keeps late outputs from
// matching new requests.
void VideoDecoder::performReset() {
  if (sessionHandle_) {
    DecoderSessionManager::teardown(std::move(*sessionHandle_), shared_from_this());
    sessionHandle_.reset();
  }
  failPendingDecodes("Decoder reset");
  pendingNonKeyframes_.clear();
  lastDecodedFrame_.reset();
  consecutiveOmittedPictures_ = 0;
  consecutiveErrors_ = 0;
  sessionInvalidated_ = false;
  highestHEVCTemporalID_ = 0;
  parameterSetsByCodec_.clear();
  av1SequenceHeader_.reset();
}

}  // namespace qel::codecs
