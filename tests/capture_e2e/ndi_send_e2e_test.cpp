// Decoded video through the real NDI loader and sender into the stand-in
// runtime, found the way a deployment finds it (NDI_RUNTIME_DIR_V6): every
// frame arrives in order, its samples repacked as the sender promises.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ndi_log.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "capture/qel_ndi_sender.hpp"
#include "codecs/video_decoder.hpp"
#include "core/shared_bytes.hpp"
#include "fake_ndi/fake_ndi_client.hpp"
#include "log_capture.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "video_material.hpp"

namespace qel::capture {
namespace {

using test_support::MaterialChroma;
using test_support::ReferencePicture;

// Every picture of a clip through the project's decoder, in frame order.
std::vector<std::shared_ptr<platform::PixelBuffer>> decodeAll(const test_support::VideoMaterial& material,
                                                              codecs::DecoderCodec codec) {
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  // Futures are kept in submission order, so the pictures come back in unit order even if the
  // callbacks complete in another order.
  std::vector<std::future<codecs::VideoDecoder::Result>> answers;
  for (const auto& unit : material.units) {
    // The promise is shared with the callback because it must outlive this loop pass: the answer
    // may arrive after the next unit has been submitted.
    auto promise = std::make_shared<std::promise<codecs::VideoDecoder::Result>>();
    answers.push_back(promise->get_future());
    decoder->decode(codecs::DecoderInputFrame{.data = core::makeSharedBytes(std::vector<std::uint8_t>(unit.data)),
                                              .isKeyframe = unit.isKeyframe,
                                              .codec = codec,
                                              .timestamp = platform::MediaTime(unit.pts, 30),
                                              .frameNumber = static_cast<std::uint64_t>(unit.pts)},
                    {}, [promise](codecs::VideoDecoder::Result result) { promise->set_value(std::move(result)); });
  }
  std::vector<std::shared_ptr<platform::PixelBuffer>> pictures;
  for (auto& answer : answers) {
    // The limit turns a missing callback into a failure instead of a hang. Breaking out returns a
    // short list, which the caller catches by comparing its size with the number of units.
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the decoder never answered";
      break;
    }
    auto result = answer.get();
    if (!result) {
      ADD_FAILURE() << "a frame failed to decode";
      break;
    }
    pictures.push_back(*result);
  }
  return pictures;
}

// Copying the two bytes avoids an unaligned read and takes them in host byte order. There is no
// bounds check, so callers must have checked the buffer size first.
std::uint16_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint16_t word;
  std::memcpy(&word, bytes.data() + offset, 2);
  return word;
}

// P216 holds each 10-bit sample in the high bits of a 16-bit word, and
// repeats each 4:2:0 chroma row for two output rows.
void expectP216Equals(const std::vector<std::uint8_t>& bytes, const ReferencePicture& reference) {
  // An odd width is rounded down to whole chroma pairs, so 641 becomes 640. Reads from the
  // reference still step by its full width.
  const auto width = std::size_t(reference.width) & ~std::size_t{1};
  const auto height = std::size_t(reference.height);
  // Luma and interleaved chroma take height rows of width 16-bit words each, so a 4x2 picture
  // needs 32 bytes. The check is fatal because the loops below read without bounds checks.
  ASSERT_EQ(bytes.size(), 2 * height * 2 * width);
  // Differences are counted and checked once at the end, so a wrong picture gives one failure
  // rather than one for each sample.
  int mismatches = 0;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const auto luma = std::uint16_t(reference.planes[0][y * std::size_t(reference.width) + x] << 6);
      mismatches += wordAt(bytes, (y * width + x) * 2) != luma;
    }
    const std::size_t chromaRow = y / 2;
    for (std::size_t pair = 0; pair < width / 2; ++pair) {
      const std::size_t at = chromaRow * std::size_t(reference.chromaWidth) + pair;
      // Chroma starts after the luma plane, and a pair takes four bytes, with the sample from
      // plane 1 before that from plane 2. For a 4x2 picture, row 1, pair 1 lies at 16 + 8 + 4 =
      // 28, the last pair of its 32 bytes.
      const std::size_t out = height * width * 2 + y * width * 2 + pair * 4;
      mismatches += wordAt(bytes, out) != std::uint16_t(reference.planes[1][at] << 6);
      mismatches += wordAt(bytes, out + 2) != std::uint16_t(reference.planes[2][at] << 6);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// UYVY from 4:2:2: one chroma pair per two luma samples, rows one to one.
void expectUYVYEquals(const std::vector<std::uint8_t>& bytes, const ReferencePicture& reference) {
  const auto width = std::size_t(reference.width) & ~std::size_t{1};
  const auto height = std::size_t(reference.height);
  ASSERT_EQ(bytes.size(), height * width * 2);
  int mismatches = 0;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t pair = 0; pair < width / 2; ++pair) {
      const std::uint8_t* out = bytes.data() + y * width * 2 + pair * 4;
      // The chroma row is y itself, not y / 2 as in the P216 check, because 4:2:2 keeps full
      // vertical chroma resolution.
      const std::size_t chroma = y * std::size_t(reference.chromaWidth) + pair;
      const std::size_t luma = y * std::size_t(reference.width) + 2 * pair;
      mismatches += out[0] != reference.planes[1][chroma];
      mismatches += out[1] != reference.planes[0][luma];
      mismatches += out[2] != reference.planes[2][chroma];
      mismatches += out[3] != reference.planes[0][luma + 1];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A reference picture whose luma is what the runtime was handed.
ReferencePicture lumaOf(const test::FakeNdiVideoRecord& record, const ReferencePicture& like) {
  ReferencePicture picture = like;
  const auto width = std::size_t(record.frame.width);
  const auto height = std::size_t(record.frame.height);
  picture.planes[0].assign(width * height, 0);
  // A copy too short for the claimed size leaves the luma at zero instead of being read past its
  // end.
  if (record.pixels.size() < width * height * 2) return picture;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      // P216 samples are shifted back down to their 10-bit values. In UYVY the luma sits at the
      // odd bytes, so x = 3 in the first row reads byte 7.
      picture.planes[0][y * width + x] = record.frame.fourCC == platform::kNDIFourCCP216
                                             ? std::uint16_t(wordAt(record.pixels, (y * width + x) * 2) >> 6)
                                             : record.pixels[y * width * 2 + x * 2 + 1];
    }
  }
  return picture;
}

TEST(NdiSendEndToEnd, DecodedClipsReachTheRuntimeInOrderAndRepackedExactly) {
  const std::string folder = test::fakeNdiFolder("full");
  ASSERT_EQ(setenv("NDI_RUNTIME_DIR_V6", folder.c_str(), 1), 0);
  auto& manager = QELNDIManager::shared();
  {
    // The capture lives only in this block, so it holds the messages of the load and none from the
    // sending below.
    const test_support::LogCapture logs(ndiLogger());
    ASSERT_TRUE(manager.initialize()) << manager.loadError().value_or("");
    ASSERT_FALSE(logs.messages().empty());
    EXPECT_EQ(logs.messages().front(), "[NDI] Loaded runtime from: " + folder + "/libndi.so.6");
  }
  // The client is built on the handle the manager loaded, so it can exist only after initialize
  // has succeeded.
  const test::FakeNdiClient fake(manager.libraryHandle());
  ASSERT_TRUE(fake.valid());

  struct Clip {
    test_support::VideoMaterialSpec spec;
    codecs::DecoderCodec codec;
    std::uint32_t ndiFourCC;
  };
  // The two clips take different paths: 10-bit 4:2:0 has its chroma rows doubled into P216, while
  // 4:2:2 goes to UYVY row for row.
  const std::vector<Clip> clips = {
      {test_support::materials::hevc(MaterialChroma::yuv420, 10), codecs::DecoderCodec::hevc,
       platform::kNDIFourCCP216},
      {test_support::materials::h264(MaterialChroma::yuv422), codecs::DecoderCodec::h264,
       platform::kNDIFourCCUYVY},
  };
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.spec.name());
    const auto& material = test_support::videoMaterial(clip.spec);
    ASSERT_TRUE(material.error.empty()) << material.error;
    const auto& reference = test_support::referenceDecode(material);
    ASSERT_EQ(reference.size(), material.units.size());
    const auto pictures = decodeAll(material, clip.codec);
    // Pictures, units and references are matched by index, so a clip that decoded only in part
    // must stop here.
    ASSERT_EQ(pictures.size(), material.units.size());

    // The records are cleared for each clip, since the frame count below covers one clip only.
    fake.reset();
    fake.setCapture(test::FakeNdiCapture::copy);
    auto sender = QELNDISender::create("End to end", false, false);
    ASSERT_TRUE(sender->start().has_value());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      sender->sendVideoFrame(pictures[i], platform::MediaTime(std::int64_t(i), 30), 30, 1, std::nullopt);
    }
    // Stopping comes before the snapshot, so the counters read below cover the shutdown as well as
    // the sending.
    sender->stop();

    const auto seen = fake.snapshot();
    ASSERT_EQ(seen.videoFrames.size(), pictures.size());
    EXPECT_EQ(seen.lifetimeViolations, 0);
    EXPECT_EQ(seen.alternationViolations, 0);
    for (std::size_t i = 0; i < seen.videoFrames.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& record = seen.videoFrames[i];
      // The format must be right before anything is read, because it decides how the bytes are
      // interpreted below.
      ASSERT_EQ(record.frame.fourCC, clip.ndiFourCC);
      ASSERT_EQ(record.frame.width, clip.spec.width);
      ASSERT_EQ(record.frame.height, clip.spec.height);
      // The sent picture carries its frame number: read it from the copy's
      // luma.
      const auto number = readFrameNumber(lumaOf(record, reference[i]));
      ASSERT_TRUE(number.has_value());
      // The number comes from the picture's content, so two swapped frames fail here although the
      // frame count is right: the third record must show 2.
      EXPECT_EQ(*number, i);
      if (clip.ndiFourCC == platform::kNDIFourCCP216) {
        expectP216Equals(record.pixels, reference[i]);
      } else {
        expectUYVYEquals(record.pixels, reference[i]);
      }
    }
  }
}

}  // namespace
}  // namespace qel::capture
