// The decoder's decisions, on a fake session: keyframe gating, parameter
// sets and session replacement, expiry and duplicates, critical statuses,
// the matching of late outputs, error counting and reset, deallocation and
// the output modes. Real streams supply the parameter sets.
#include <gtest/gtest.h>

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "codecs/decoder_session_manager.hpp"
#include "codecs/nalu_parser.hpp"
#include "codecs/video_decoder.hpp"
#include "decoder_test_support.hpp"
#include "fake_decompression_session.hpp"
#include "log_capture.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/video_format_description.hpp"
#include "platform/runtime/log.hpp"
#include "video_material.hpp"

namespace qel::codecs {
namespace {

using namespace qel::test_support;
using testing::FakeDecompressionBackend;
using testing::FakeDecompressionSession;
using testing::PendingAnswer;
using Mode = VideoDecoder::OutputMode;

// A Result nests its outcomes: success may still carry a null picture, and the error is a variant.
// The wrong kind is recorded with ADD_FAILURE, which doesn't stop the test, and a default
// DecodingError goes back so the caller's comparison can still run.
DecodingError errorOf(const VideoDecoder::Result& result) {
  if (result) {
    ADD_FAILURE() << "expected an error, got " << (*result ? "a picture" : "no picture");
    return {};
  }
  const auto* error = std::get_if<DecodingError>(&result.error());
  // The error can hold another alternative, such as the bit reader's Failure in the AV1 test,
  // which has to be checked on the variant directly.
  if (error == nullptr) {
    ADD_FAILURE() << "expected a DecodingError";
    return {};
  }
  return *error;
}

// NAL units of an Annex B unit without the ones of `dropType`, re-framed.
std::vector<std::uint8_t> withoutNalType(std::span<const std::uint8_t> annexB, int dropType) {
  std::vector<std::uint8_t> out;
  NALUParser::forEachAnnexBUnit(annexB, [&](std::span<const std::uint8_t> unit) {
    // The low five bits of the first byte are the H.264 NAL unit type, so 0x68 & 0x1F gives 8, a
    // PPS. The empty check comes first because unit[0] may not be read on an empty span.
    if (!unit.empty() && (unit[0] & 0x1F) == dropType) return;
    // Kept units get a four-byte start code whatever framing they had, so the output may differ
    // from the input in more than the dropped unit.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  });
  return out;
}

// Member order matters. The backend scope is set up before the decoder is created and, as members
// are destroyed in reverse, ends only after the fixture has let go of the decoder. Each test gets
// a fresh fixture, so session counts and recorded calls start from nothing.
class VideoDecoderTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can index the units
  // without checking the material again.
  void SetUp() override { ASSERT_TRUE(h264.error.empty()) << h264.error; }

  // The frame number is independent of the unit, so one encoded unit can stand for many frames:
  // delta(1) to delta(70) share the same bytes. An override replaces only the payload; the source
  // unit is still passed along for the rest.
  DecoderInputFrame frame(std::size_t unit, std::uint64_t number, std::optional<std::vector<std::uint8_t>> data = {}) {
    const auto& source = h264.units[unit];
    return testing::inputFrame(source, DecoderCodec::h264, number, data ? std::move(*data) : source.data);
  }
  DecoderInputFrame keyframe(std::uint64_t number) { return frame(0, number); }
  DecoderInputFrame delta(std::uint64_t number) { return frame(1, number); }

  // Returns without waiting. An empty `mode` selects the overload without a mode provider, which
  // is a different entry of the decoder and not just a default. The empty braces leave out the
  // submission check that RefusedRequestsBeforeTheSession supplies.
  PendingAnswer submit(DecoderInputFrame input, VideoDecoder::OutputModeProvider mode = {}) {
    PendingAnswer answer;
    if (mode) {
      decoder->decode(std::move(input), {}, std::move(mode), answer.completion());
    } else {
      decoder->decode(std::move(input), {}, answer.completion());
    }
    return answer;
  }
  // Blocks until the request is answered. A frame that the session holds must go through submit()
  // instead, so that the test can go on to cause its answer.
  VideoDecoder::Result decodeNow(DecoderInputFrame input, VideoDecoder::OutputModeProvider mode = {}) {
    return submit(std::move(input), std::move(mode)).get();
  }
  std::shared_ptr<FakeDecompressionSession> session(std::size_t index = 0) { return backend->session(index); }

  // Sessions hold every sample without answering.
  static OSStatus hold(FakeDecompressionSession&, std::uint64_t) { return noErr; }

  const VideoMaterial& h264 = videoMaterial(materials::h264());
  std::shared_ptr<FakeDecompressionBackend> backend = std::make_shared<FakeDecompressionBackend>();
  ScopedDecompressionBackend scope{backend};
  std::shared_ptr<VideoDecoder> decoder = VideoDecoder::create(DecoderConfig{});
};

TEST_F(VideoDecoderTest, NonKeyframesWaitForAKeyframeAndAreDiscardedByIt) {
  EXPECT_EQ(errorOf(decodeNow(delta(1))), DecodingError::waitingForKeyframe(1));
  // The error carries the number of frames that have waited, capped at 60: frame 5 reports 5,
  // while frames 60 to 70 all report 60.
  for (std::uint64_t n = 2; n <= 70; ++n) {
    const auto result = decodeNow(delta(n));
    EXPECT_EQ(errorOf(result),
              DecodingError::waitingForKeyframe(std::min<std::int64_t>(static_cast<std::int64_t>(n), 60)));
  }
  ASSERT_TRUE(decodeNow(keyframe(71)).has_value());
  ASSERT_EQ(backend->sessionCount(), 1u);
  EXPECT_EQ(session()->calls().size(), 1u);  // the held frames were never decoded
}

// The awaitable entries, as a coroutine on the caller's executor uses them.
TEST_F(VideoDecoderTest, AwaitableEntriesAnswerTheCoroutine) {
  asio::io_context context;
  std::optional<VideoDecoder::Result> decoded;
  // The outer optional tells whether the coroutine got as far as the assignment, the inner one
  // whether the decoder had diagnostics to give. Both are checked below, outer first.
  std::optional<std::optional<VideoDecoderRuntimeDiagnostics>> diagnostics;
  // The coroutine writes to locals of this test by reference, which holds because run() below
  // returns only once the coroutine has finished.
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        decoded = co_await decoder->decode(keyframe(1));
        diagnostics = co_await decoder->currentRuntimeDiagnostics();
      },
      asio::detached);
  context.run();
  // The decoder's thread may still be leaving its post to the context.
  testing::settle(*decoder);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->has_value());
  ASSERT_TRUE(diagnostics.has_value());
  ASSERT_TRUE(diagnostics->has_value());
  EXPECT_EQ((*diagnostics)->codec, DecoderCodec::h264);
  EXPECT_EQ((*diagnostics)->outputPixelFormat, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
}

TEST_F(VideoDecoderTest, AKeyframeWithoutAPpsOpensNoSessionButDecodesInARunningOne) {
  // Type 8 is the PPS, so the SPS and the picture data stay in the unit.
  const auto withoutPps = withoutNalType(h264.units[0].data, 8);
  EXPECT_EQ(errorOf(decodeNow(frame(0, 1, withoutPps))),
            DecodingError::sessionCreationFailed("No complete parameter sets for h264"));
  ASSERT_TRUE(decodeNow(keyframe(2)).has_value());
  // The same bytes that failed as frame 1 now succeed, since the session opened by frame 2 already
  // has its parameter sets. The count of 1 below shows that the incomplete keyframe didn't replace
  // it.
  EXPECT_TRUE(decodeNow(frame(0, 3, withoutPps)).has_value());
  EXPECT_EQ(backend->sessionCount(), 1u);
}

TEST_F(VideoDecoderTest, KeyframeFormsReachTheSessionAsLengthPrefixedUnits) {
  // Frame 1 is handed in already length-prefixed and must pass through unchanged; frame 2 carries
  // the same unit as Annex B and must be converted on the way.
  const auto prefixed = annexBToLengthPrefixed(h264.units[0].data);
  ASSERT_TRUE(decodeNow(frame(0, 1, prefixed)).has_value());
  ASSERT_TRUE(decodeNow(keyframe(2)).has_value());
  const auto calls = session()->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].data, prefixed);  // byte for byte, parameter sets included
  // The expected bytes come from the parser's own conversion, not from the test helper that made
  // `prefixed`.
  EXPECT_EQ(calls[1].data, NALUParser::annexBToLengthPrefixed(h264.units[0].data, NALCodec::h264));
  EXPECT_EQ(calls[0].flags, 0u);
}

TEST_F(VideoDecoderTest, ChangedParameterSetsReplaceTheSessionAndFailOutstandingRequests) {
  backend->behaviour = hold;
  auto first = submit(keyframe(1));
  auto same = submit(keyframe(2));  // the same sets: same session, nothing failed
  // Both submissions have to be worked off before the session count means anything, as submit()
  // doesn't wait.
  testing::settle(*decoder);
  EXPECT_EQ(backend->sessionCount(), 1u);

  // The PPS with one bit changed.
  auto changed = h264.units[0].data;
  const auto sets = parameterSetsOf(changed, false);
  // The PPS is located by content inside the Annex B unit, so the edit below lands in its last
  // byte and leaves the SPS and the framing alone.
  const auto pps = std::search(changed.begin(), changed.end(), sets[1].begin(), sets[1].end());
  ASSERT_NE(pps, changed.end());
  *(pps + static_cast<std::ptrdiff_t>(sets[1].size()) - 1) ^= 0x10;
  auto third = submit(frame(0, 3, changed));
  EXPECT_EQ(errorOf(first.get()), DecodingError::decodeFailed(1, "Session reconfigured"));
  EXPECT_EQ(errorOf(same.get()), DecodingError::decodeFailed(2, "Session reconfigured"));
  // The two failures don't tell whether the new session has been opened yet, so let the decoder
  // finish before counting.
  testing::settle(*decoder);
  EXPECT_EQ(backend->sessionCount(), 2u);
  // The sessions never answer here, so the reset is what releases the third request. Its text also
  // shows that the request outlived the reconfiguration that failed the first two.
  decoder->reset();
  EXPECT_EQ(errorOf(third.get()), DecodingError::decodeFailed(3, "Decoder reset"));
}

TEST_F(VideoDecoderTest, DuplicatesGiveWayAndTheOldestRequestsExpire) {
  backend->behaviour = hold;
  auto original = submit(keyframe(0));
  // The same frame number as the keyframe: the newer request takes the place and the older one
  // fails.
  auto again = submit(delta(0));
  EXPECT_EQ(errorOf(original.get()), DecodingError::decodeFailed(0, "Duplicate decode"));
  std::vector<PendingAnswer> answers;
  // With the second frame 0 still held, these ten bring the outstanding requests to 11, numbered 0
  // to 10.
  for (std::uint64_t n = 1; n <= 10; ++n) answers.push_back(submit(delta(n)));
  testing::settle(*decoder);
  auto eleventh = submit(delta(11));  // 11 outstanding at this hand-over
  EXPECT_EQ(errorOf(again.get()), DecodingError::decodeFailed(0, "Decode timeout"));
  // Frame 0 is gone and frame 11 has joined, so 1 to 11 are outstanding, again 11 requests, and
  // the oldest, now 1, expires. Frame 2 is left for the reset to fail.
  auto twelfth = submit(delta(12));
  EXPECT_EQ(errorOf(answers[0].get()), DecodingError::decodeFailed(1, "Decode timeout"));
  decoder->reset();
  EXPECT_EQ(errorOf(answers[1].get()), DecodingError::decodeFailed(2, "Decoder reset"));
}

TEST_F(VideoDecoderTest, ACriticalStatusInvalidatesTheSessionUntilTheNextKeyframe) {
  std::atomic<int> calls = 0;
  // The behaviour goes by the number of hand-overs, not by frame: the keyframe succeeds, frame 2
  // is held, frame 3 gets the critical status as the return value of the hand-over, and later
  // calls succeed.
  backend->behaviour = [&](FakeDecompressionSession& s, std::uint64_t reference) -> OSStatus {
    switch (++calls) {
      case 1: s.emit(reference, noErr, true); return noErr;
      case 2: return noErr;  // held
      case 3: return kVTInvalidSessionErr;
      default: s.emit(reference, noErr, true); return noErr;
    }
  };
  ASSERT_TRUE(decodeNow(keyframe(1)).has_value());
  auto held = submit(delta(2));
  // The request that met the status reports the failed hand-over, while the one still outstanding
  // fails with the critical error. Both carry -12903, the value of kVTInvalidSessionErr.
  EXPECT_EQ(errorOf(decodeNow(delta(3))), DecodingError::decodeFailed(3, "VTDecodeFrame error -12903"));
  EXPECT_EQ(errorOf(held.get()), DecodingError::decodeFailed(2, "VT critical error -12903"));
  // A fourth hand-over would have succeeded, so this error shows that the frame never reached a
  // session. Only the keyframe after it opens the second one.
  EXPECT_EQ(errorOf(decodeNow(delta(4))), DecodingError::decodeFailed(4, "Session invalidated"));
  EXPECT_TRUE(decodeNow(keyframe(5)).has_value());
  EXPECT_EQ(backend->sessionCount(), 2u);
}

TEST_F(VideoDecoderTest, RefusedRequestsBeforeTheSession) {
  ASSERT_TRUE(decodeNow(keyframe(1)).has_value());
  // An empty payload fails while the sample is being built, before any hand-over.
  auto empty = frame(1, 2, std::vector<std::uint8_t>{});
  EXPECT_EQ(errorOf(decodeNow(std::move(empty))), DecodingError::decodeFailed(2, "Failed to create CMSampleBuffer"));

  PendingAnswer refused;
  // The second argument is asked whether the submission still holds; answering false fails the
  // request under its own frame number.
  decoder->decode(
      delta(3), [] { return false; }, refused.completion());
  EXPECT_EQ(errorOf(refused.get()), DecodingError::decodeFailed(3, "Decoder submission invalidated"));
  // Only the keyframe was handed over; neither refused request left a trace in the session.
  EXPECT_EQ(session()->calls().size(), 1u);
}

TEST_F(VideoDecoderTest, ARefusedSessionKeepsTheStateAndReportsItsStatus) {
  backend->refuseWith = kVTCouldNotFindVideoDecoderErr;
  EXPECT_EQ(errorOf(decodeNow(keyframe(1))), DecodingError::decompressionSessionCreationFailed(-12906));
  // The refused keyframe doesn't count as a start of the stream: the next delta still waits, and
  // as the first one to do so it reports 1.
  EXPECT_EQ(errorOf(decodeNow(delta(2))), DecodingError::waitingForKeyframe(1));
}

TEST_F(VideoDecoderTest, LateOutputsAreMatchedToTheirOwnRequestsInArrivalOrder) {
  std::atomic<std::uint64_t> heldReference = 0;
  backend->behaviour = [&](FakeDecompressionSession& s, std::uint64_t reference) -> OSStatus {
    // References count the hand-overs and are not frame numbers: frames 10, 11 and 12 arrive as 1,
    // 2 and 3, so frame 11 is the one held.
    if (reference == 2) {
      heldReference = reference;
      return noErr;
    }
    // Zero means that nothing is held. The exchange clears the slot as it reads it, so the held
    // output is emitted once, during the hand-over of frame 12 and ahead of that frame's own
    // output.
    if (heldReference != 0) s.emit(heldReference.exchange(0), noErr, true);  // late, during another hand-over
    s.emit(reference, noErr, true);
    return noErr;
  };
  std::mutex mutex;
  std::vector<std::uint64_t> order;
  // The number is noted before the real completion runs, so once get() returns, that frame's entry
  // is already in `order`. `n` is captured by value because the parameter is gone by the time the
  // completion is called.
  auto record = [&](std::uint64_t n, PendingAnswer& answer) {
    return [&, n, completion = answer.completion()](VideoDecoder::Result result) mutable {
      {
        std::lock_guard lock(mutex);
        order.push_back(n);
      }
      completion(std::move(result));
    };
  };
  PendingAnswer a, b, c;
  decoder->decode(keyframe(10), {}, record(10, a));
  decoder->decode(delta(11), {}, record(11, b));
  decoder->decode(delta(12), {}, record(12, c));
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
  EXPECT_TRUE(c.get().has_value());
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 11, 12}));
}

TEST_F(VideoDecoderTest, TooManyFailedOutputsInARowResetTheDecoder) {
  std::atomic<int> calls = 0;
  backend->behaviour = [&](FakeDecompressionSession& s, std::uint64_t reference) -> OSStatus {
    // The keyframe succeeds, one failure, one success, then failures only.
    const int call = ++calls;
    s.emit(reference, call == 1 || call == 3 ? noErr : kVTVideoDecoderBadDataErr, call == 1 || call == 3);
    return noErr;
  };
  const LogCapture capture(platform::logger("qel.codecs.decoder"));
  ASSERT_TRUE(decodeNow(keyframe(0)).has_value());
  EXPECT_FALSE(decodeNow(delta(1)).has_value());
  EXPECT_TRUE(decodeNow(delta(2)).has_value());  // the count starts again
  // Frames 3 to 32 make 30 failures in a row. Had the failure of frame 1 still counted, the reset
  // would have come at frame 32 and the empty log below would not hold.
  for (std::uint64_t n = 3; n < 33; ++n) {
    EXPECT_EQ(errorOf(decodeNow(delta(n))), DecodingError::decodeFailed(n, "VT callback error -12909"));
  }
  EXPECT_TRUE(capture.messages().empty());  // 30 in a row: no reset yet
  EXPECT_EQ(errorOf(decodeNow(delta(33))), DecodingError::decodeFailed(33, "VT callback error -12909"));
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Too many consecutive errors (31), resetting decoder"}));
  // The reset dropped the stream, so this delta waits for a keyframe with a count that starts
  // again at 1, instead of failing in the session like the ones before it.
  EXPECT_EQ(errorOf(decodeNow(delta(34))), DecodingError::waitingForKeyframe(1));
  EXPECT_TRUE(session()->invalidated() || backend->sessionCount() == 1u);
}

TEST_F(VideoDecoderTest, ResetFailsOutstandingRequestsAndForgetsTheStream) {
  backend->behaviour = hold;
  auto outstanding = submit(keyframe(4));
  decoder->reset();
  // The second reset finds nothing outstanding; the request keeps the single failure it got from
  // the first.
  decoder->reset();
  EXPECT_EQ(errorOf(outstanding.get()), DecodingError::decodeFailed(4, "Decoder reset"));
  // The sessions still hold every sample, so decodeNow() can return here only because the delta is
  // turned away before it reaches one.
  EXPECT_EQ(errorOf(decodeNow(delta(5))), DecodingError::waitingForKeyframe(1));
}

// Requests outstanding when the decoder goes fail with their own frame
// numbers (not 0), like every other failure of a request.
TEST_F(VideoDecoderTest, DeallocationFailsOutstandingRequestsWithTheirOwnFrameNumbers) {
  backend->behaviour = hold;
  auto first = submit(keyframe(7));
  auto second = submit(delta(8));
  testing::settle(*decoder);
  // This copy keeps the fake session alive, so it can still be inspected after the decoder is
  // gone.
  const auto fake = session();
  // This resets the smart pointer and so lets go of the decoder, unlike decoder->reset(), which
  // keeps it and starts it over.
  decoder.reset();
  EXPECT_EQ(errorOf(first.get()), DecodingError::decodeFailed(7, "Decoder deallocated"));
  EXPECT_EQ(errorOf(second.get()), DecodingError::decodeFailed(8, "Decoder deallocated"));
  EXPECT_TRUE(fake->invalidated());
}

TEST_F(VideoDecoderTest, ReferenceModeOmitsAtMostFivePicturesInARow) {
  std::atomic<int> asked = 0;
  // Counts how often the decoder asks for the mode, to show for which frames it does so. The
  // counter is atomic as the question may come from the decoder's thread.
  auto reference = [&] {
    ++asked;
    return Mode::reference;
  };
  ASSERT_TRUE(decodeNow(keyframe(0), reference).has_value());
  EXPECT_EQ(asked, 0);  // keyframes and the session's first picture: picture mode
  for (std::uint64_t n = 1; n <= 5; ++n) {
    auto result = decodeNow(delta(n), reference);
    ASSERT_TRUE(result.has_value());
    // An omitted picture is a success with a null value, not an error.
    EXPECT_EQ(*result, nullptr);
  }
  auto sixth = decodeNow(delta(6), reference);
  ASSERT_TRUE(sixth.has_value());
  EXPECT_NE(*sixth, nullptr);  // fallback, not stale: its picture
  const auto calls = session()->calls();
  ASSERT_EQ(calls.size(), 7u);
  // Call 0 is the keyframe, so calls 1 to 5 are the omitted pictures and call 6 the one that is
  // let through. Their flags, 3 and 1, differ in the bit of value 2, which is set only while
  // pictures are omitted.
  for (std::size_t i = 1; i <= 5; ++i) EXPECT_EQ(calls[i].flags, 3u);
  EXPECT_EQ(calls[6].flags, 1u);
  // Once for each of the six deltas and not for the keyframe.
  EXPECT_EQ(asked, 6);
}

TEST_F(VideoDecoderTest, ThePictureEntryNeverAnswersWithoutPicture) {
  ASSERT_TRUE(decodeNow(keyframe(0)).has_value());
  auto result = decodeNow(delta(1));
  ASSERT_TRUE(result.has_value());
  // A null picture would also pass as a success, so has_value() alone would not prove that one was
  // delivered.
  EXPECT_NE(*result, nullptr);
  EXPECT_EQ(session()->calls()[1].flags, 0u);
}

TEST_F(VideoDecoderTest, AFallbackOutputOvertakenByALaterPictureIsAnsweredWithout) {
  backend->behaviour = [](FakeDecompressionSession& s, std::uint64_t reference) -> OSStatus {
    if (reference == 2) return noErr;  // held until submission 4
    // References here are 1 to 4 for frames 0 to 3. Output 2, for frame 1, comes out only after
    // the picture of frame 2 has been answered, which makes it stale. In the late-output test
    // above, nothing later had been answered when the held output arrived.
    if (reference == 4) s.emit(2, noErr, true);
    s.emit(reference, noErr, true);
    return noErr;
  };
  auto fallback = [] { return Mode::fallback; };
  ASSERT_TRUE(decodeNow(keyframe(0), fallback).has_value());
  auto stale = submit(delta(1), fallback);
  ASSERT_TRUE(decodeNow(delta(2), fallback).has_value());
  ASSERT_TRUE(decodeNow(delta(3), fallback).has_value());
  auto result = stale.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, nullptr);
}

// A stream with a second temporal sub-layer: in reference mode its TSA_N
// access units are answered without reaching the session, unless they come
// length-prefixed; other units are handed over for reference.
TEST_F(VideoDecoderTest, ReferenceModeSkipsTheHighestTemporalSubLayer) {
  const auto& hevc = videoMaterial(materials::hevcTemporalLayers());
  ASSERT_TRUE(hevc.error.empty()) << hevc.error;
  // The HEVC type is in bits 1 to 6 of the first byte, so 0x04 gives 2, a TSA_N slice. Types from
  // 32 up are parameter sets and other non-slice units and are passed over; -1 means that no slice
  // was found.
  auto typeOf = [](const EncodedUnit& unit) {
    int type = -1;
    NALUParser::forEachAnnexBUnit(unit.data, [&](std::span<const std::uint8_t> nal) {
      const int t = (nal[0] >> 1) & 0x3F;
      if (t < 32) type = t;  // the slices' type
    });
    return type;
  };
  // Type 2 is TSA_N, a picture that others of its sub-layer don't reference; type 1 is TRAIL_R, a
  // reference picture, so it has to be handed over even when no picture is wanted.
  const auto tsa = std::find_if(hevc.units.begin(), hevc.units.end(), [&](const auto& u) { return typeOf(u) == 2; });
  const auto trail =
      std::find_if(hevc.units.begin() + 1, hevc.units.end(), [&](const auto& u) { return typeOf(u) == 1; });
  ASSERT_NE(tsa, hevc.units.end());
  ASSERT_NE(trail, hevc.units.end());
  // The fixture's frame() is tied to the H.264 material, so HEVC inputs are built here.
  auto hevcFrame = [&](const EncodedUnit& unit, std::uint64_t number, std::vector<std::uint8_t> data) {
    return testing::inputFrame(unit, DecoderCodec::hevc, number, std::move(data));
  };
  auto reference = [] { return Mode::reference; };

  ASSERT_TRUE(decodeNow(hevcFrame(hevc.units[0], 0, hevc.units[0].data), reference).has_value());
  auto skipped = decodeNow(hevcFrame(*tsa, 1, tsa->data), reference);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped, nullptr);
  EXPECT_EQ(session()->calls().size(), 1u);  // never handed over

  // The same unit as frame 1, only framed differently: this time it reaches the session, with
  // flags 3, and becomes call 1.
  auto prefixed = decodeNow(hevcFrame(*tsa, 2, annexBToLengthPrefixed(tsa->data)), reference);
  ASSERT_TRUE(prefixed.has_value());
  auto trailing = decodeNow(hevcFrame(*trail, 3, trail->data), reference);
  ASSERT_TRUE(trailing.has_value());
  const auto calls = session()->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].flags, 3u);
  EXPECT_EQ(calls[2].flags, 3u);

  // In picture mode the same unit is decoded.
  EXPECT_NE(*decodeNow(hevcFrame(*tsa, 4, tsa->data)), nullptr);
}

TEST_F(VideoDecoderTest, AV1NeedsItsDecoderAndASequenceHeader) {
  auto av1Frame = [](std::vector<std::uint8_t> data, bool keyframe, std::uint64_t number) {
    return DecoderInputFrame{.data = core::makeSharedBytes(std::move(data)),
                             .isKeyframe = keyframe,
                             .codec = DecoderCodec::av1,
                             .timestamp = platform::MediaTime(0, 30),
                             .frameNumber = number};
  };
  // A temporal delimiter and a sequence header whose payload ends early.
  const std::vector<std::uint8_t> truncatedHeader{0x12, 0x00, 0x0A, 0x01, 0x00};
  const auto result = decodeNow(av1Frame(truncatedHeader, true, 1));
  ASSERT_FALSE(result.has_value());
  // The parser's failure is passed on as its own alternative of the error variant, so errorOf()
  // would not accept it.
  EXPECT_TRUE(std::holds_alternative<VideoBitReader::Failure>(result.error()));
  // No session description exists after the failed header, so a frame without one is told to wait
  // for a keyframe that has it.
  EXPECT_EQ(errorOf(decodeNow(av1Frame({0x12, 0x00}, false, 2))),
            DecodingError::sessionCreationFailed("Waiting for an AV1 keyframe with a sequence header"));

  // Support is withdrawn after two requests have been answered and still takes effect. The
  // keyframe has no sequence header either, yet the codec is what gets reported, so support is
  // checked first.
  backend->decodesAV1 = false;
  EXPECT_EQ(errorOf(decodeNow(av1Frame({0x12, 0x00}, true, 3))), DecodingError::unsupportedCodec("AV1"));
}

// SMPTE ST 428 (XYZ) streams are refused, and the decoder starts over.
TEST(VideoDecoderXyz, StreamsSignallingXyzPrimariesAreRefused) {
  // Both codecs carry the colour primaries in their parameter sets, and the message names the
  // codec, so each one is checked with its own text.
  for (auto spec : {materials::h264(), materials::hevc(MaterialChroma::yuv420, 8)}) {
    spec.colour.primaries = 10;
    // One unit is enough, as the keyframe with its parameter sets is already refused.
    spec.frameCount = 1;
    const auto& material = videoMaterial(spec);
    ASSERT_TRUE(material.error.empty()) << material.error;
    auto decoder = VideoDecoder::create(DecoderConfig{});
    const auto codec = testing::codecOf(spec);
    const auto result =
        testing::decodeNow(*decoder, testing::inputFrame(material.units[0], codec, 0, material.units[0].data));
    EXPECT_EQ(errorOf(result), DecodingError::sessionCreationFailed(
                                   std::string("Unsupported ST 428 XYZ primaries in ") + std::string(toWire(codec))));
  }
}

TEST(VideoDecoderAttachments, DescriptionColourFillsOnlyWhatThePictureLacks) {
  using namespace platform;
  auto description = [](FormatDescriptionExtensions extensions) {
    return *VideoFormatDescription::create(kCMVideoCodecType_HEVC, 16, 16, std::move(extensions));
  };
  auto picture = [] { return *PixelBuffer::create(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 16, 16); };

  const auto full = description(
      {{std::string(kCMFormatDescriptionExtension_ColorPrimaries),
        std::string(kCVImageBufferColorPrimaries_ITU_R_2020)},
       {std::string(kCMFormatDescriptionExtension_TransferFunction),
        std::string(kCVImageBufferTransferFunction_ITU_R_2100_HLG)},
       {std::string(kCMFormatDescriptionExtension_YCbCrMatrix), std::string(kCVImageBufferYCbCrMatrix_ITU_R_2020)}});
  auto tagged = picture();
  // Set beforehand to a value that differs from the description's, so an overwrite would show.
  tagged->attachments().set(kCVImageBufferColorPrimariesKey, std::string(kCVImageBufferColorPrimaries_P3_D65));
  copyColorAttachments(full, *tagged);
  // The choice is made for each key: P3 primaries stay although the description says BT.2020,
  // while the missing transfer function and matrix are filled in.
  EXPECT_EQ(tagged->attachments().text(kCVImageBufferColorPrimariesKey),
            std::string(kCVImageBufferColorPrimaries_P3_D65));
  EXPECT_EQ(tagged->attachments().text(kCVImageBufferTransferFunctionKey),
            std::string(kCVImageBufferTransferFunction_ITU_R_2100_HLG));
  EXPECT_EQ(tagged->attachments().text(kCVImageBufferYCbCrMatrixKey),
            std::string(kCVImageBufferYCbCrMatrix_ITU_R_2020));

  // A gamma transfer function says nothing without its level, so neither key may be set; the pair
  // below, with level 2.2, sets both.
  const auto gammaWithoutLevel = description({{std::string(kCMFormatDescriptionExtension_TransferFunction),
                                               std::string(kCVImageBufferTransferFunction_UseGamma)}});
  auto untouched = picture();
  copyColorAttachments(gammaWithoutLevel, *untouched);
  EXPECT_FALSE(untouched->attachments().contains(kCVImageBufferTransferFunctionKey));
  EXPECT_FALSE(untouched->attachments().contains(kCVImageBufferGammaLevelKey));

  const auto gamma = description({{std::string(kCMFormatDescriptionExtension_TransferFunction),
                                   std::string(kCVImageBufferTransferFunction_UseGamma)},
                                  {"kCMFormatDescriptionExtension_GammaLevel", 2.2}});
  auto withGamma = picture();
  copyColorAttachments(gamma, *withGamma);
  EXPECT_EQ(withGamma->attachments().number(kCVImageBufferGammaLevelKey), 2.2);
  EXPECT_EQ(withGamma->attachments().text(kCVImageBufferTransferFunctionKey),
            std::string(kCVImageBufferTransferFunction_UseGamma));
}

TEST(VideoOneShotCleanup, RunsItsActionOnce) {
  int runs = 0;
  {
    VideoOneShotCleanup cleanup([&] { ++runs; });
    // The first run() uses up the action: neither the second call nor the destructor at the end of
    // the scope may add to the count.
    cleanup.run();
    cleanup.run();
  }
  EXPECT_EQ(runs, 1);
  {
    // Never run by hand, so the destructor runs the action and brings the count to 2.
    VideoOneShotCleanup never([&] { ++runs; });
  }
  EXPECT_EQ(runs, 2);
  { VideoOneShotCleanup empty(nullptr); }
}

}  // namespace
}  // namespace qel::codecs
