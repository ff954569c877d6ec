// The content mask of a chat message at its longest against the bare token
// scan it is built on, both from one run: a 4000-unit message mixing
// English, accented Latin, Cyrillic, Greek, Chinese, emoji, numbers and
// addresses, with a few blocked words to mask. The mask's own work (folding
// the tokens that may match, testing them, replacing) must stay a small
// multiple of finding the tokens.
//
// Ends with:
//   ratio content-mask: <mask ns ÷ bare RegexMatcher scan ns> (goal <= 3)
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"

namespace {

using qel::conference::ObjectionableContentFilter;

// Exactly 4000 UTF-16 units of mixed-script chat.
const std::string& mixedMessage() {
  static const std::string message = [] {
    const std::string pieces[] = {
        "The grade on shot 12 looks warm, ",
        "la r\u00E9solution est tr\u00E8s bonne, ",
        "\u0446\u0432\u0435\u0442 \u0432 \u043F\u043E\u0440\u044F\u0434\u043A\u0435, ",
        "\u03C7\u03C1\u03CE\u03BC\u03B1 \u03BA\u03B1\u03BB\u03CC, ",
        "\u753B\u9762\u5F88\u597D\u3002",
        "\U0001F44D\U0001F525 ",
        "mail ed@example.com about $40 at 01:02:03:04, ",
        std::string(ObjectionableContentFilter::blockedWords()[3]) + " ",
        "se\u00F1or \u00DCber na\u00EFve caf\u00E9 ",
        std::string(ObjectionableContentFilter::blockedStems()[1]) + "ty take, ",
    };
    icu::UnicodeString text;
    for (std::size_t index = 0; text.length() < 4000; ++index) {
      text += icu::UnicodeString::fromUTF8(pieces[index % std::size(pieces)]);
    }
    // Cut at a unit that does not split a surrogate pair, then pad.
    text.truncate(3990);
    if (U16_IS_LEAD(text.charAt(text.length() - 1))) text.truncate(text.length() - 1);
    while (text.length() < 4000) text += u'.';
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
  }();
  return message;
}

void BM_Mask(benchmark::State& state) {
  const auto& message = mixedMessage();
  if (ObjectionableContentFilter::mask(message) == message) state.SkipWithError("nothing was masked");
  for (auto _ : state) {
    auto masked = ObjectionableContentFilter::mask(message);
    benchmark::DoNotOptimize(masked);
  }
}
BENCHMARK(BM_Mask)->UseRealTime();

void BM_BareTokenScan(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  const auto source = icu::UnicodeString::fromUTF8(std::string(ObjectionableContentFilter::tokenPattern));
  const std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(source, 0, status));
  const auto text = icu::UnicodeString::fromUTF8(mixedMessage());
  if (U_FAILURE(status) || text.length() != 4000) std::abort();
  for (auto _ : state) {
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    std::int32_t tokens = 0;
    while (matcher->find(status)) tokens += matcher->end(status) - matcher->start(status) > 0;
    benchmark::DoNotOptimize(tokens);
  }
}
BENCHMARK(BM_BareTokenScan)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    const auto mask = reporter.seconds("BM_Mask");
    const auto scan = reporter.seconds("BM_BareTokenScan");
    qel::bench::printRatio("content-mask", mask && scan ? std::optional(*mask / *scan) : std::nullopt, 2, "<= 3");
  });
}
