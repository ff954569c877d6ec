/*
 * Reads a source's command line text into a kind and an argument, and later opens that kind as a
 * SendingSource. Parsing looks the kind up in one name table and checks the argument against the
 * kind's own rules, so a badly formed source is refused before anything is opened. Opening hands
 * the publisher's picture, rate and sound settings to the opener for the kind, then gives failures
 * one common wording and drops the sound when it is switched off. A simulated DeckLink card needs
 * more than its source to keep running, so the returned video and audio pointers own the card and
 * its signal too.
 */
#include "publish_source.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/decklink/simulated/simulated_capture_card.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/decklink/simulated/simulated_input_signal.hpp"
#include "publish_options.hpp"
#include "services/streamer/decklink_sending_source.hpp"
#include "services/streamer/file_sending_source.hpp"
#include "services/streamer/ndi_sending_source.hpp"
#include "services/streamer/test_signal_sending_source.hpp"

namespace qel::publish {
namespace {

namespace dl = platform::decklink;
using services::streamer::SendingSource;

// Used both to open the source and to describe it, so that a message names the pattern really
// asked for when none was given.
constexpr std::string_view kDefaultPattern = "SMPTE Bars";

struct KindName {
  PublishSourceKind kind;
  std::string_view name;
};
// Serves both directions, text to kind and kind to text. A kind without a row here cannot be
// parsed and has an empty name.
constexpr std::array<KindName, 6> kKinds{{{PublishSourceKind::programme, "programme"},
                                          {PublishSourceKind::file, "file"},
                                          {PublishSourceKind::screen, "screen"},
                                          {PublishSourceKind::ndi, "ndi"},
                                          {PublishSourceKind::decklink, "decklink"},
                                          {PublishSourceKind::testSignal, "test-signal"}}};

// An X display name: [HOST]:DISPLAY[.SCREEN], digits after the colon.
bool isDisplayName(std::string_view text) {
  // The last colon counts, since the host part may hold colons itself. For ":1" the host is empty
  // and the number is "1".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto number = text.substr(colon + 1);
  return !number.empty() && std::ranges::all_of(number, [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
         number.front() != '.';
}

// `given` tells "decklink" from "decklink:", which both leave an empty argument: the first means
// no particular card, the second is an error. A file or NDI source is refused in either form, as
// it cannot do without a name.
std::expected<void, std::string> checkArgument(PublishSourceKind kind, std::string_view argument, bool given) {
  const auto name = publishSourceKindName(kind);
  switch (kind) {
    case PublishSourceKind::programme:
      if (given) return std::unexpected(fmt::format("the source programme takes no argument: programme:{}", argument));
      return {};
    case PublishSourceKind::file:
    case PublishSourceKind::ndi:
      if (argument.empty())
        return std::unexpected(fmt::format("the source {} needs its name: {}:{}", name, name,
                                           kind == PublishSourceKind::file ? "PATH" : "NAME"));
      return {};
    case PublishSourceKind::screen:
      if (given && !isDisplayName(argument))
        return std::unexpected(fmt::format("not an X display: {} (screen::1, screen:HOST:0)", argument));
      return {};
    case PublishSourceKind::decklink:
      if (given && argument.empty()) return std::unexpected(std::string("the source decklink: names no card"));
      return {};
    case PublishSourceKind::testSignal: {
      if (!given) return {};
      const auto names = services::streamer::testSignalPatternNames();
      if (std::ranges::find(names, argument) != names.end()) return {};
      std::string known;
      for (const auto pattern : names) known += (known.empty() ? "" : ", ") + std::string(pattern);
      return std::unexpected(fmt::format("unknown test signal pattern: {} ({})", argument, known));
    }
  }
  return {};
}

// The simulated card with its signal running free, and when asked the
// card unplugged after a while (a card pulled mid-session). It outlives
// the card's source, which it holds.
class SimulatedInput {
 public:
  // Starts the signal first, then a thread only if the card is to be unplugged. The signal is
  // built from card_, so card_ must stay declared before signal_.
  SimulatedInput(std::int64_t width, std::int64_t height, std::optional<double> unplugAfter)
      : card_(makeCard(width, height)), signal_(card_, {.size = {width, height}}) {
    signal_.start();
    if (!unplugAfter) return;
    unplugger_ = std::thread([this, after = std::chrono::duration<double>(*unplugAfter)] {
      std::unique_lock lock(mutex_);
      // True means the destructor asked the thread to leave, and the card stays plugged in. False
      // means the whole time passed. The predicate keeps a spurious wakeup from ending the wait
      // early.
      if (ending_.wait_for(lock, after, [this] { return leaving_; })) return;
      card_->unplug(0);
    });
  }
  // The order matters. The thread is joined first, so it can no longer touch the card and is not
  // destroyed while joinable. The source is let go next, while the signal and the card still
  // exist: left to member destruction it would go after both, being declared before them.
  ~SimulatedInput() {
    {
      const std::lock_guard lock(mutex_);
      // Set under the mutex, so that the change cannot fall between the thread's check of the
      // predicate and its going to sleep, where the notification would be lost.
      leaving_ = true;
    }
    ending_.notify_all();
    if (unplugger_.joinable()) unplugger_.join();
    opened = {};
    signal_.stop();
  }
  SimulatedInput(const SimulatedInput&) = delete;
  SimulatedInput& operator=(const SimulatedInput&) = delete;

  const std::shared_ptr<dl::SimulatedDeckLink>& card() const { return card_; }
  SendingSource opened;

 private:
  static std::shared_ptr<dl::SimulatedDeckLink> makeCard(std::int64_t width, std::int64_t height) {
    auto card = std::make_shared<dl::SimulatedDeckLink>();
    card->addDevice(dl::simulatedCaptureCard({dl::progressive25(dl::fourCC("sim0"), "simulated", width, height)}));
    return card;
  }

  const std::shared_ptr<dl::SimulatedDeckLink> card_;
  dl::SimulatedInputSignal signal_;
  std::mutex mutex_;
  std::condition_variable ending_;
  bool leaving_ = false;  // mutex_
  std::thread unplugger_;
};

// A real card is opened with the options as they come. For a simulated one the card is made first
// and passed in as the API to open through. If opening fails, the last reference to the input goes
// on return, which stops its thread and signal.
std::expected<SendingSource, std::string> openDeckLink(const PublishOptions& o,
                                                       services::streamer::DeckLinkSendingSourceOptions card) {
  if (!o.simulated) return services::streamer::openDeckLinkSendingSource(card);
  auto input = std::make_shared<SimulatedInput>(o.width, o.height, o.simulatedUnplugAfter);
  card.api = input->card();
  auto opened = services::streamer::openDeckLinkSendingSource(card);
  if (!opened) return opened;
  input->opened = std::move(*opened);
  // The road holds the card's source through the simulated input.
  SendingSource source = input->opened;
  // These pointers point at the source's video and audio but own the whole SimulatedInput, so it
  // lives until the last of them is released. The input keeps the original pointers, not these:
  // storing these in it would make it own itself and never be destroyed. When there is no audio
  // the pointer is still null.
  source.video = std::shared_ptr<core::VideoSource>(input, input->opened.video.get());
  source.audio = std::shared_ptr<core::AudioSource>(input, input->opened.audio.get());
  return source;
}

std::expected<SendingSource, std::string> open(const PublishOptions& o, platform::RunLoop& loop) {
  // With AV1 there is no encoder configuration, so the openers get a default one.
  const auto video = o.encoderConfig().value_or(core::VideoEncoderConfig{});
  const auto audio = o.audioSettings();
  const auto& argument = o.source.argument;
  switch (o.source.kind) {
    // Leaves the switch for the error at the end, as the programme is not opened as a source.
    case PublishSourceKind::programme: break;
    case PublishSourceKind::file:
      return services::streamer::openFileSendingSource(
          {.path = argument, .loop = o.repeat, .encoding = video, .audio = audio}, loop);
    case PublishSourceKind::screen:
      return services::streamer::openScreenSendingSource({.display = argument,
                                                          .frameRate = o.rate.framesPerSecond(),
                                                          .sound = o.sourceAudio.sound,
                                                          .inputDevice = o.sourceAudio.device,
                                                          .soundServer = nullptr,
                                                          .video = video,
                                                          .audio = audio});
    case PublishSourceKind::ndi: {
      services::streamer::NdiSendingSourceOptions ndi;
      ndi.name = argument;
      ndi.video = video;
      ndi.audio = audio;
      return services::streamer::openNdiSendingSource(ndi);
    }
    case PublishSourceKind::decklink: {
      services::streamer::DeckLinkSendingSourceOptions card;
      card.device = argument;
      card.width = o.width;
      card.height = o.height;
      card.frameRate = o.rate.framesPerSecond();
      card.video = video;
      card.audio = audio;
      return openDeckLink(o, std::move(card));
    }
    case PublishSourceKind::testSignal:
      return services::streamer::openTestSignalSendingSource(
          {.pattern = argument.empty() ? std::string(kDefaultPattern) : argument,
           .width = o.width,
           .height = o.height,
           .frameRate = o.rate.framesPerSecond(),
           .encoding = video,
           .tone = o.audio ? std::optional(services::streamer::TestSignalTone{}) : std::nullopt,
           .audio = audio});
  }
  return std::unexpected(std::string("the programme is no source to open"));
}

}  // namespace

std::string_view publishSourceKindName(PublishSourceKind kind) {
  for (const auto& [known, name] : kKinds) {
    if (known == kind) return name;
  }
  return "";
}

std::expected<PublishSource, std::string> parsePublishSource(std::string_view text) {
  const auto colon = text.find(':');
  // Without a colon the count is npos and the whole text is the kind. Only the first colon splits,
  // so "screen::1" gives the argument ":1", and a path may hold further colons.
  const auto kindText = text.substr(0, colon);
  const auto found = std::ranges::find(kKinds, kindText, &KindName::name);
  if (found == kKinds.end())
    return std::unexpected(
        fmt::format("unknown source: {} (programme, file, screen, ndi, decklink or test-signal)", text));
  const bool given = colon != std::string_view::npos;
  PublishSource source{found->kind, given ? std::string(text.substr(colon + 1)) : std::string()};
  if (auto checked = checkArgument(source.kind, source.argument, given); !checked)
    return std::unexpected(std::move(checked.error()));
  return source;
}

std::expected<PublishSourceAudio, std::string> parsePublishSourceAudio(std::string_view text) {
  using services::streamer::ScreenSound;
  if (text == "none") return PublishSourceAudio{ScreenSound::none, {}};
  if (text == "system") return PublishSourceAudio{ScreenSound::system, {}};
  if (text == "input") return PublishSourceAudio{ScreenSound::input, {}};
  // "input:" is six characters long, so the size check refuses it when no device name follows.
  if (text.starts_with("input:") && text.size() > 6)
    return PublishSourceAudio{ScreenSound::input, std::string(text.substr(6))};
  return std::unexpected(fmt::format("unknown audio: {} (none, system or input[:NAME])", text));
}

std::string describePublishSource(const PublishSource& source) {
  const auto& argument = source.argument;
  switch (source.kind) {
    case PublishSourceKind::programme: return "the programme";
    case PublishSourceKind::file: return "file " + argument;
    case PublishSourceKind::screen: return argument.empty() ? std::string("the screen") : "screen " + argument;
    case PublishSourceKind::ndi: return "NDI " + argument;
    case PublishSourceKind::decklink:
      return argument.empty() ? std::string("the DeckLink input") : "DeckLink " + argument;
    case PublishSourceKind::testSignal:
      return "test signal " + (argument.empty() ? std::string(kDefaultPattern) : argument);
  }
  return "";
}

std::expected<SendingSource, std::string> openPublishSource(const PublishOptions& options, platform::RunLoop& loop) {
  auto opened = open(options, loop);
  if (!opened) {
    // The file's and the test signal's openers name what they open in
    // their own words: the reason is what follows.
    const auto& source = options.source;
    // A view into the error's string, which `opened` keeps alive until the message is formatted.
    // For the file a.mp4, "cannot open a.mp4: REASON" is cut down to REASON and comes out as
    // "cannot open file a.mp4: REASON". An error with neither prefix is kept whole.
    std::string_view reason = opened.error();
    for (const auto& own :
         {"cannot open " + source.argument + ": ", "cannot open " + describePublishSource(source) + ": "}) {
      if (reason.starts_with(own)) reason.remove_prefix(own.size());
    }
    return std::unexpected(fmt::format("cannot open {}: {}", describePublishSource(source), reason));
  }
  // Done here for all kinds alike, after opening. The pointer and its settings are cleared
  // together, so the result never describes sound it does not carry.
  if (!options.audio) {
    opened->audio = nullptr;
    opened->audioSettings.reset();
  }
  return opened;
}

}  // namespace qel::publish
