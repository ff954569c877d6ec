/*
 * Checks how a colour block becomes a colour configuration, and which audio changes count as a
 * change on the wire. A block holds separate fields and an optional contract: the contract is
 * tried first, and if it has no counterpart in the model the whole result comes from the fields.
 * The playback path is checked separately, because it derives from the contract even where that
 * conversion refuses it. The audio test compares two stream descriptions that differ in one field
 * at a time.
 */
#include "transport/description/signal_color_configuration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transport/description/color_config.hpp"
#include "transport/description/transport_audio_wire_contract.hpp"
#include "transport/playback/native_playback_color_configuration.hpp"

namespace qel::transport {
namespace {

using color::ColorPrimaries;
using color::MatrixCoefficients;
using color::TransferFunction;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;

// A Rec. 709 block whose separate fields are all recognisable.
ColorConfig fieldsBlock(std::optional<core::VideoColorContract> contract) {
  // None of these four values agrees with the bt2020, hlg, bt2020nc, video contract used in the
  // next test, so the result there shows which source supplied each part.
  ColorConfig block;
  block.primaries = SMColorPrimaries::p3;
  block.transferFunction = SMTransferFunction::gamma22;
  block.matrixCoefficients = SMMatrixCoefficients::bt601;
  block.signalRange = SMSignalRange::full;
  block.signalColor = contract;
  return block;
}

TEST(SignalColorConfiguration, AContractThatConvertsWinsOverTheFields) {
  const auto block =
      fieldsBlock(core::VideoColorContract{VTColorPrimaries::bt2020, VTTransferFunction::hlg,
                                           VTMatrixCoefficients::bt2020nc, core::SignalRange::video});
  const auto configuration = block.colorConfiguration();
  EXPECT_EQ(configuration, color::ColorConfiguration(ColorPrimaries::rec2020, TransferFunction::hlg,
                                                     MatrixCoefficients::bt2020nc, core::SignalRange::video));
  EXPECT_EQ(configuration.whitePoint, color::WhitePoint::d65);
  // The contract is used up by the conversion and not carried along in the result. The playback
  // configuration further down differs here: it is expected to hold the contract.
  EXPECT_EQ(configuration.signalColor, std::nullopt);
  EXPECT_EQ(configuration.hdrMetadata, std::nullopt);
}

TEST(SignalColorConfiguration, ContractsWithoutAModelCounterpartFallBackToTheFields) {
  // The field names do not map one to one: gamma22 in the block becomes srgb in the configuration,
  // and p3 becomes displayP3.
  const color::ColorConfiguration fromFields(ColorPrimaries::displayP3, TransferFunction::srgb,
                                             MatrixCoefficients::bt601, core::SignalRange::full);
  // Each entry has one value that cannot be converted: the gamma24 transfer, then the smpteC
  // primaries, then the ebu3213 primaries. Their other values do convert in the accepted cases of
  // the next test, so it is the single value that causes the refusal.
  const core::VideoColorContract refused[] = {
      {VTColorPrimaries::bt709, VTTransferFunction::gamma24, VTMatrixCoefficients::bt709, core::SignalRange::video},
      {VTColorPrimaries::smpteC, VTTransferFunction::bt709, VTMatrixCoefficients::bt601, core::SignalRange::video},
      {VTColorPrimaries::ebu3213, VTTransferFunction::bt709, VTMatrixCoefficients::bt601, core::SignalRange::video},
  };
  for (const auto& contract : refused) {
    EXPECT_EQ(colorConfiguration(contract), std::nullopt);
    // The fallback is all or nothing. The first contract's bt709 primaries would convert on their
    // own, yet the result has displayP3 from the fields and no mixture of both.
    EXPECT_EQ(fieldsBlock(contract).colorConfiguration(), fromFields);
  }
  EXPECT_EQ(colorConfiguration(std::nullopt), std::nullopt);
  EXPECT_EQ(fieldsBlock(std::nullopt).colorConfiguration(), fromFields);
}

TEST(SignalColorConfiguration, ContractCasesMapOneByOne) {
  struct Case {
    core::VideoColorContract contract;
    color::ColorConfiguration expected;
  };
  // The contract's bt709 transfer becomes gamma24 in the model, although a contract that says
  // gamma24 itself is refused above. Only the dciP3 entry expects an explicit white point; a
  // contract has no field for it here, so it has to follow from the primaries.
  const Case cases[] = {
      {{VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709, core::SignalRange::video},
       {ColorPrimaries::rec709, TransferFunction::gamma24, MatrixCoefficients::bt709, core::SignalRange::video}},
      {{VTColorPrimaries::displayP3, VTTransferFunction::srgb, VTMatrixCoefficients::bt601, core::SignalRange::full},
       {ColorPrimaries::displayP3, TransferFunction::srgb, MatrixCoefficients::bt601, core::SignalRange::full}},
      {{VTColorPrimaries::dciP3, VTTransferFunction::gamma26, VTMatrixCoefficients::bt709, core::SignalRange::full},
       {ColorPrimaries::dciP3, TransferFunction::gamma26, MatrixCoefficients::bt709, core::SignalRange::full,
        std::nullopt, color::kDCIWhitePoint}},
      {{VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc, core::SignalRange::video},
       {ColorPrimaries::rec2020, TransferFunction::pq, MatrixCoefficients::bt2020nc, core::SignalRange::video}},
  };
  for (const auto& [contract, expected] : cases) EXPECT_EQ(colorConfiguration(contract), expected);
}

TEST(SignalColorConfiguration, FieldsMapCaseByCaseWithTheDCIWhite) {
  // The signal range is left unset in both halves of this test, and video is expected, so this
  // also fixes the default range of a block.
  ColorConfig block;
  block.primaries = SMColorPrimaries::dciP3;
  block.whitePoint = SMWhitePoint::dci;
  block.transferFunction = SMTransferFunction::gamma26;
  block.matrixCoefficients = SMMatrixCoefficients::bt2020cl;
  EXPECT_EQ(block.colorConfiguration(),
            color::ColorConfiguration(ColorPrimaries::dciP3, TransferFunction::gamma26, MatrixCoefficients::bt2020c,
                                      core::SignalRange::video, std::nullopt, color::kDCIWhitePoint));

  // Starting from a fresh block drops the DCI white set above; the second expectation names no
  // white point and relies on the default one.
  block = ColorConfig{};
  block.primaries = SMColorPrimaries::rec2020;
  block.transferFunction = SMTransferFunction::pq;
  block.matrixCoefficients = SMMatrixCoefficients::bt2020ncl;
  EXPECT_EQ(block.colorConfiguration(), color::ColorConfiguration(ColorPrimaries::rec2020, TransferFunction::pq,
                                                                  MatrixCoefficients::bt2020nc,
                                                                  core::SignalRange::video));
}

// The playback policy re-attaches the contract, which decides everything but
// the metadata: for every contract its configuration is the one the
// contract alone derives, whatever the block's fields and whether the
// contract converts here.
TEST(SignalColorConfiguration, PlaybackKeepsDerivingFromTheContract) {
  // The casts walk the values from 0 up to ebu3213 and hlg. An enumerator with a higher value than
  // these would not be visited until the bound is moved.
  for (int p = 0; p <= static_cast<int>(VTColorPrimaries::ebu3213); ++p) {
    for (int t = 0; t <= static_cast<int>(VTTransferFunction::hlg); ++t) {
      for (auto matrix : {VTMatrixCoefficients::bt709, VTMatrixCoefficients::bt2020nc, VTMatrixCoefficients::bt601}) {
        const core::VideoColorContract contract{static_cast<VTColorPrimaries>(p), static_cast<VTTransferFunction>(t),
                                                matrix, core::SignalRange::full};
        auto block = fieldsBlock(contract);
        // Gives the block a light level beside its contract. The expected metadata comes from
        // admittedHDRMetadata on the same block, so the test checks that its answer is passed on,
        // not which contracts admit metadata.
        block.maxContentLightLevel = 900;
        // This constructor takes contracts that colorConfiguration() refuses, such as those with
        // smpteC primaries, so the loop needs no exceptions for them.
        const color::ColorConfiguration derived(contract);
        EXPECT_EQ(NativePlaybackColorConfiguration::make(block),
                  color::ColorConfiguration(derived.primaries, derived.transfer, derived.matrix, derived.range,
                                            NativePlaybackColorConfiguration::admittedHDRMetadata(block),
                                            derived.whitePoint, contract))
            << p << " " << t;
      }
    }
  }
}

TEST(TransportAudioWireContract, OnlyTheDecodingFieldsCountAsAChange) {
  StreamMetadata previous;
  previous.audio = AudioConfig(SMAudioCodec::opus, 48000, 2, 16, "stereo", std::nullopt, "T3B1c0hlYWQ=");
  // Without a previous description there is nothing to compare with, and the first one does not
  // count as a change.
  EXPECT_FALSE(TransportAudioWireContract::hasChanged(std::nullopt, previous));

  struct Case {
    const char* name;
    void (*change)(AudioConfig&);
    bool changed;
  };
  // The header cases cover both a different value and a removed one. The bit depth case, 16 to 24,
  // is expected to be ignored, while a new sample rate or channel count is reported.
  const Case cases[] = {
      {"same", [](AudioConfig&) {}, false},
      {"channel layout", [](AudioConfig& a) { a.channelLayout = "2ch"; }, false},
      {"bits per sample", [](AudioConfig& a) { a.bitsPerSample = 24; }, false},
      {"sample format", [](AudioConfig& a) { a.sampleFormat = "s24le"; }, false},
      {"extension header", [](AudioConfig& a) { a.opusExtensionHeadBase64 = "eA=="; }, false},
      {"opus header", [](AudioConfig& a) { a.opusHeadBase64 = "T3B1c0hlYWQB"; }, true},
      {"opus header removed", [](AudioConfig& a) { a.opusHeadBase64.reset(); }, true},
      {"aac config", [](AudioConfig& a) { a.aacAudioSpecificConfigBase64 = "EhA="; }, true},
      {"codec", [](AudioConfig& a) { a.codec = SMAudioCodec::aac; }, true},
      {"sample rate", [](AudioConfig& a) { a.sampleRate = 44100; }, true},
      {"channel count", [](AudioConfig& a) { a.channelCount = 6; }, true},
  };
  for (const auto& [name, change, changed] : cases) {
    // A fresh copy for each case keeps the edits from adding up; otherwise every case after the
    // first true one would report a change.
    auto next = previous;
    change(next.audio);
    EXPECT_EQ(TransportAudioWireContract::hasChanged(previous, next), changed) << name;
  }
}

}  // namespace
}  // namespace qel::transport
