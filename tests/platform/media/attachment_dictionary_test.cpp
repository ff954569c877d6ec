/*
 * Exercises a keyed store of typed values, each held with a mode that decides whether it travels
 * to another dictionary. The tests write values of different kinds, read them back through typed
 * readers, and then replace, remove, copy and propagate them. The last test runs propagation in
 * both directions at once, because the dictionaries are shared between threads and each has its
 * own lock.
 */
#include "platform/media/attachment_dictionary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::platform {
namespace {

TEST(AttachmentDictionaryTest, ConstantsSpellTheirOwnNames) {
  EXPECT_EQ(kCVImageBufferColorPrimaries_ITU_R_709_2, "kCVImageBufferColorPrimaries_ITU_R_709_2");
  EXPECT_EQ(kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ, "kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ");
  EXPECT_EQ(kCVImageBufferMasteringDisplayColorVolumeKey, "kCVImageBufferMasteringDisplayColorVolumeKey");
  // The three BT.2020 constants must differ from one another, so that a value stored under the
  // wrong key is not mistaken for a valid one.
  EXPECT_NE(kCVImageBufferColorPrimaries_ITU_R_2020, kCVImageBufferTransferFunction_ITU_R_2020);
  EXPECT_NE(kCVImageBufferTransferFunction_ITU_R_2020, kCVImageBufferYCbCrMatrix_ITU_R_2020);
}

TEST(AttachmentDictionaryTest, TypedReadsSeeOnlyTheirOwnKind) {
  AttachmentDictionary d;
  d.set(kCVImageBufferTransferFunctionKey, std::string(kCVImageBufferTransferFunction_UseGamma));
  d.set(kCVImageBufferGammaLevelKey, 2.4);
  d.set(kCVImageBufferAlphaChannelIsOpaque, true);
  d.set(kCVImageBufferContentLightLevelInfoKey, AttachmentBytes{0x03, 0xE8, 0x01, 0x90});
  d.set(kCVImageBufferCGColorSpaceKey, *ColorSpace::named(kCGColorSpaceDisplayP3));

  EXPECT_EQ(d.text(kCVImageBufferTransferFunctionKey), std::string(kCVImageBufferTransferFunction_UseGamma));
  EXPECT_EQ(d.number(kCVImageBufferGammaLevelKey), 2.4);
  EXPECT_EQ(d.boolean(kCVImageBufferAlphaChannelIsOpaque), true);
  EXPECT_EQ(d.bytes(kCVImageBufferContentLightLevelInfoKey), (AttachmentBytes{0x03, 0xE8, 0x01, 0x90}));
  EXPECT_EQ(d.colorSpace(kCVImageBufferCGColorSpaceKey)->name, kCGColorSpaceDisplayP3);

  // A value of another kind counts as absent for the reader.
  EXPECT_FALSE(d.text(kCVImageBufferGammaLevelKey));
  EXPECT_FALSE(d.number(kCVImageBufferAlphaChannelIsOpaque));  // a boolean is not a number
  EXPECT_FALSE(d.bytes(kCVImageBufferTransferFunctionKey));
  EXPECT_FALSE(d.colorSpace(kCVImageBufferICCProfileKey));
  // No conversion takes place: the number 2.4 does not equal the text "2.4".
  EXPECT_FALSE(d.textEquals(kCVImageBufferGammaLevelKey, "2.4"));
  EXPECT_TRUE(d.textEquals(kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_UseGamma));
  EXPECT_FALSE(d.textEquals(kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_sRGB));
  EXPECT_FALSE(d.textEquals(kCVImageBufferColorPrimariesKey, ""));
  // Failed reads must not create entries, so the count is still the five values set above.
  EXPECT_EQ(d.size(), 5u);
}

TEST(AttachmentDictionaryTest, SetReplacesValueAndModeRemoveForgets) {
  AttachmentDictionary d;
  d.set("k", std::string("a"), AttachmentMode::shouldNotPropagate);
  // Changes the kind from text to number and leaves out the mode. The replacement takes the
  // default, shouldPropagate, and does not inherit the mode of the old entry.
  d.set("k", 1.0);
  EXPECT_EQ(d.get("k"), (Attachment{1.0, AttachmentMode::shouldPropagate}));
  d.set("other", false);
  d.remove("k");
  // Removing a key that is not there has no effect and needs no check by the caller.
  d.remove("never there");
  EXPECT_FALSE(d.contains("k"));
  EXPECT_TRUE(d.contains("other"));
  d.removeAll();
  EXPECT_EQ(d.size(), 0u);
  EXPECT_FALSE(d.get("other"));
}

TEST(AttachmentDictionaryTest, PropagationCopiesOnlyPropagatingAttachments) {
  AttachmentDictionary source;
  source.set(kCVImageBufferColorPrimariesKey, std::string(kCVImageBufferColorPrimaries_ITU_R_2020));
  source.set(kCVImageBufferYCbCrMatrixKey, std::string(kCVImageBufferYCbCrMatrix_ITU_R_2020));
  source.set("com.qel.review.reference", AttachmentBytes{'{', '}'}, AttachmentMode::shouldNotPropagate);

  AttachmentDictionary target;
  // Gives the target its own value under a key the source also has, with the opposite mode, so
  // that the check below can tell replacing the whole entry from replacing just the value.
  target.set(kCVImageBufferYCbCrMatrixKey, std::string(kCVImageBufferYCbCrMatrix_ITU_R_601_4),
             AttachmentMode::shouldNotPropagate);
  // A key that the source lacks; propagation merges into the target and must leave this one in
  // place.
  target.set(kCVImageBufferFieldCountKey, 1.0);

  source.propagateTo(target);
  EXPECT_EQ(target.text(kCVImageBufferColorPrimariesKey), std::string(kCVImageBufferColorPrimaries_ITU_R_2020));
  // Same key: the propagated value and its mode replace the target's.
  EXPECT_EQ(target.get(kCVImageBufferYCbCrMatrixKey),
            (Attachment{std::string(kCVImageBufferYCbCrMatrix_ITU_R_2020), AttachmentMode::shouldPropagate}));
  EXPECT_TRUE(target.contains(kCVImageBufferFieldCountKey));
  EXPECT_FALSE(target.contains("com.qel.review.reference"));
  EXPECT_EQ(source.size(), 3u);

  // The mode acts as a filter: one private entry and two propagating ones make up the three in the
  // source.
  EXPECT_EQ(source.all(AttachmentMode::shouldNotPropagate).size(), 1u);
  EXPECT_EQ(source.all(AttachmentMode::shouldPropagate).size(), 2u);
  // Source and target are the same object, so code that took both locks in turn would block on its
  // own.
  source.propagateTo(source);  // harmless
  EXPECT_EQ(source.size(), 3u);
}

TEST(AttachmentDictionaryTest, CopiesAreIndependentSnapshots) {
  AttachmentDictionary original;
  original.set("a", 1.0);
  AttachmentDictionary copy(original);
  // Changes the original after the copy was made; the copy must still read 1.0, which shared
  // storage would break.
  original.set("a", 2.0);
  EXPECT_EQ(copy.number("a"), 1.0);
  copy = original;
  EXPECT_EQ(copy.number("a"), 2.0);
}

TEST(AttachmentDictionaryTest, CrossPropagationFromTwoThreadsDoesNotDeadlock) {
  // A decoder may copy tags from A to B while an output copies from B to A;
  // neither may wait on the other's lock while holding its own.
  AttachmentDictionary a;
  AttachmentDictionary b;
  a.set("fromA", 1.0);
  b.set("fromB", 2.0);
  std::thread forward([&] {
    // Many rounds make it likely that the two threads meet inside propagateTo. A deadlock would
    // show as a test that hangs, not as a failed expectation.
    for (int i = 0; i < 2000; ++i) a.propagateTo(b);
  });
  std::thread backward([&] {
    for (int i = 0; i < 2000; ++i) {
      b.propagateTo(a);
      // Adds a plain write to b while the other thread is propagating into it, so reads and writes
      // of the same dictionary overlap as well.
      b.set("counter", double(i));
    }
  });
  // Both threads use a and b by reference, so they must be joined before the dictionaries are read
  // below or go out of scope.
  forward.join();
  backward.join();
  // Each key was set before the threads started, so a single finished pass in each direction is
  // enough to carry it across.
  EXPECT_TRUE(a.contains("fromB"));
  EXPECT_TRUE(b.contains("fromA"));
}

}  // namespace
}  // namespace qel::platform
