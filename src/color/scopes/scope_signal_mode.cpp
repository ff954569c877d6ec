/*
 * Turns signalled colour facts and the sampled picture's traits into one scope mode: the values
 * themselves, a text statement about them and the matching axis. statusLines does this work;
 * applying calls it again with replaced colour fields, so text and axis are rebuilt together with
 * the values. fromConfiguration produces such fields from a colour configuration, and
 * scopeMeasurementRange picks a range of the kind statusLines takes as its measurement range.
 */
#include "color/scopes/scope_signal_mode.hpp"

#include <string_view>
#include <utility>

#include "color/scopes/scope_labels.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::color {
namespace {

constexpr std::string_view kNotSignalled = "Not signalled";
constexpr std::string_view kSeparator = " \xC2\xB7 ";  // space, U+00B7 middle dot, space

ScopeTransferTag scopeTransferTag(TransferFunction transfer) {
  switch (transfer) {
    case TransferFunction::srgb: return ScopeTransferTag::srgb;
    case TransferFunction::gamma24: return ScopeTransferTag::gamma24;
    case TransferFunction::gamma26: return ScopeTransferTag::gamma26;
    case TransferFunction::pq: return ScopeTransferTag::pq;
    case TransferFunction::hlg: return ScopeTransferTag::hlg;
  }
  return ScopeTransferTag::gamma24;
}

template <class E>
std::string wireOrNotSignalled(std::optional<E> value) {
  return std::string(value ? platform::toWire(*value) : kNotSignalled);
}

std::string textOrNotSignalled(const std::optional<std::string>& value) {
  return value ? *value : std::string(kNotSignalled);
}

template <class N>
std::string numberOrNotSignalled(std::optional<N> value) {
  return value ? std::to_string(*value) : std::string(kNotSignalled);
}

std::string sampledDepthText(const ScopeSample& sample) {
  switch (sample.kind()) {
    case ScopeSample::Kind::codedLuma: return "sampled " + std::to_string(*sample.codedLumaDepth()) + "-bit";
    case ScopeSample::Kind::rgb: return "Coded luma unavailable";
    case ScopeSample::Kind::unavailable: return "sampled Not measured";
  }
  return {};
}

std::string joinedLine(const ScopeHonesty& h) {
  // h.line is left out because this result is what gets stored there; the fields listed here must
  // be filled before the call.
  const std::string parts[] = {h.transfer,
                               h.range,
                               h.matrix,
                               h.primaries,
                               h.signalledDepth,
                               h.sampledDepth,
                               "MaxCLL " + h.maxCLL,
                               "MaxFALL " + h.maxFALL};
  std::string line;
  for (const std::string& part : parts) {
    if (!line.empty()) line += kSeparator;
    line += part;
  }
  return line;
}

}  // namespace

ScopeMeasurementFields ScopeMeasurementFields::fromConfiguration(const ColorConfiguration& configuration) {
  return ScopeMeasurementFields{
      .transfer = scopeTransferTag(configuration.transfer),
      .range = configuration.range,
      .primaries = std::string(ScopeLabels::primariesName(configuration.primaries)),
      .matrix = std::string(ScopeLabels::matrixName(configuration.matrix)),
  };
}

ScopeSignalMode ScopeSignalMode::statusLines(
    std::optional<ScopeTransferTag> transfer, std::optional<core::SignalRange> signalledRange,
    std::optional<std::string> primaries, std::optional<std::string> matrix, std::optional<int> signalledBitDepth,
    std::optional<std::uint16_t> signalledMaxCLL, std::optional<std::uint16_t> signalledMaxFALL, ScopeSample sample,
    std::optional<core::SignalRange> formatRange, std::optional<core::SignalRange> measurementRange) {
  // A disagreement needs both ranges; with one absent there is nothing to compare, and the flag
  // stays false.
  const bool rangeDisagreement = signalledRange && formatRange && *signalledRange != *formatRange;
  // The measurement range wins over the signalled one. With video signalled, a full-range format
  // and full as measurement range, the axis uses full levels while the statement names video first
  // and adds the format's full range.
  const std::optional<core::SignalRange> measuredRange = measurementRange ? measurementRange : signalledRange;

  ScopeHonesty honesty;
  honesty.transfer = wireOrNotSignalled(transfer);
  // On a disagreement the statement leads with what was signalled, whatever
  // the scopes end up measuring with, and names the format's range beside it.
  honesty.range = wireOrNotSignalled(rangeDisagreement ? signalledRange : measuredRange);
  if (rangeDisagreement) honesty.range += ", format " + std::string(platform::toWire(*formatRange));
  honesty.matrix = textOrNotSignalled(matrix);
  honesty.primaries = textOrNotSignalled(primaries);
  honesty.signalledDepth =
      "signalled " + (signalledBitDepth ? std::to_string(*signalledBitDepth) + "-bit" : std::string(kNotSignalled));
  honesty.sampledDepth = sampledDepthText(sample);
  honesty.maxCLL = numberOrNotSignalled(signalledMaxCLL);
  honesty.maxFALL = numberOrNotSignalled(signalledMaxFALL);
  honesty.line = joinedLine(honesty);

  // An RGB or unknown sample passes depth 0 and the unavailable flag, which gives the bare axis
  // from 0 to 255 whatever the transfer and range are.
  ScopeAxis axis =
      ScopeAxis::forSignal(transfer, measuredRange, sample.codedLumaDepth().value_or(0), !sample.isCodedLuma());
  // primaries and matrix are moved only here, after the statement has copied them; moving them
  // earlier could lose its texts.
  return ScopeSignalMode{
      .transfer = transfer,
      .measuredRange = measuredRange,
      .formatRange = formatRange,
      .rangeDisagreement = rangeDisagreement,
      .primaries = std::move(primaries),
      .matrix = std::move(matrix),
      .signalledBitDepth = signalledBitDepth,
      .sample = sample,
      .signalledMaxCLL = signalledMaxCLL,
      .signalledMaxFALL = signalledMaxFALL,
      .axis = std::move(axis),
      .honesty = std::move(honesty),
  };
}

// Passing no measurement range makes fields.range both the signalled and the measured range, so an
// earlier measurement choice is dropped. Bit depth, light levels, sample and format range carry
// over, and the disagreement is judged anew against that format range.
ScopeSignalMode ScopeSignalMode::applying(const ScopeMeasurementFields& fields) const {
  return statusLines(fields.transfer, fields.range, fields.primaries, fields.matrix, signalledBitDepth, signalledMaxCLL,
                     signalledMaxFALL, sample, formatRange, std::nullopt);
}

std::optional<core::SignalRange> scopeMeasurementRange(const ScopeSample& sample,
                                                       std::optional<core::SignalRange> formatRange,
                                                       std::optional<core::SignalRange> inputRangeOverride) {
  // The override does not apply to RGB. The formatRange function lists no RGB format, so a value
  // obtained from it is absent here and the result is full.
  if (sample.kind() == ScopeSample::Kind::rgb) return formatRange.value_or(core::SignalRange::full);
  if (inputRangeOverride) return inputRangeOverride;
  return formatRange;
}

}  // namespace qel::color
