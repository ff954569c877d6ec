/*
 * Turns the argument list into one filled OutputsOptions or a one-line error text. Tables pair
 * each accepted word with its value, and `named` both searches them and builds its error from
 * them, so the words it offers are the words it takes. The parser walks the arguments once from
 * left to right, and a command must come before its own options because `takes` judges a flag by
 * the command. Rules that join several options wait until the walk is over, since those options
 * may come in any order.
 */
#include "outputs/outputs_options.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "capture/decklink_pixel_format.hpp"
#include "common/tool_arguments.hpp"

namespace qel::tools::outputs {

// Written by hand, so a change to the tables, to the number ranges in the parser or to the
// defaults in OutputsOptions has to be made here as well. Line breaks and spaces are printed
// exactly as they stand.
const char* const kOutputsUsage = R"(Usage: qel_outputs [--simulated] [--log-level LEVEL] COMMAND [options]

Drives the professional outputs without a stream: lists DeckLink cards,
sends the output test signal to a card, runs the output self-check, and
sends a test source over NDI. SIGINT or SIGTERM stops a running signal.

Commands:
  list                  cards, their display modes and connectors
  test-signal           the output test signal on a card
      --mode NAME       display mode by name, as list shows it (required)
      --device N        the card's place in list (default 0)
      --pattern NAME    rp219 bars100 bars75 rampH white grey black red
                        green blue (default rp219)
      --audio NAME      off, tone1k or channelID (default off)
      --channels N      audio channels asked for, 1 to 64 (default 2)
      --hdr NAME        sdr, pq or hlg (default sdr)
      --pixel-format F  v210, 2vuy or r210 (default v210)
      --timecode NAME   off, rp188 or vitc (default rp188)
      --overlay         draw the moving timecode and frame counter
      --seconds N       stop after N seconds (default: run until stopped)
      --record FOLDER   with --simulated: write what went on air there
  selfcheck             the output self-check as JSON; status 1 when a
                        check fails
  ndi-test              colour bars and a 1 kHz tone at 60000/1001 over NDI
      --name TEXT       the NDI source name (default "QEL Outputs Test")
      --hdr NAME        sdr or pq (default sdr)
      --size WxH        the picture's size (default 1920x1080)
      --seconds N       stop after N seconds (default: run until stopped)

Options:
  --simulated           the DeckLink commands run on a simulated card in
                        real time (720p, 1080p, 2160p and 360p modes)
  --log-level LEVEL     trace, debug, info, warn, error or off (default warn)
  --help                this text
)";

namespace {

// Looks for an exact match, case included, and collects the words it passes. After a miss that
// list is complete and in table order, so "hlg" looked up in kNDIHDR gives: --hdr must be one of
// sdr, pq, not "hlg".
template <class T, std::size_t N>
std::expected<T, std::string> named(const std::string& flag, const std::string& text,
                                    const std::array<std::pair<std::string_view, T>, N>& table) {
  std::string known;
  for (const auto& [name, value] : table) {
    if (name == text) return value;
    known += known.empty() ? std::string(name) : ", " + std::string(name);
  }
  return std::unexpected(flag + " must be one of " + known + ", not \"" + text + "\"");
}

using capture::OutputTestAudio;
using capture::OutputTestHDR;
using capture::OutputTestPattern;

// The count must grow with the entries. One too large would compile and leave an entry with an
// empty name, which an empty value would match.
constexpr std::array<std::pair<std::string_view, OutputTestPattern>, 10> kPatterns{{
    {"rp219", OutputTestPattern::rp219},
    {"bars100", OutputTestPattern::bars100},
    {"bars75", OutputTestPattern::bars75},
    {"rampH", OutputTestPattern::rampH},
    {"white", OutputTestPattern::white},
    {"grey", OutputTestPattern::grey},
    {"black", OutputTestPattern::black},
    {"red", OutputTestPattern::red},
    {"green", OutputTestPattern::green},
    {"blue", OutputTestPattern::blue},
}};
constexpr std::array<std::pair<std::string_view, OutputTestAudio>, 3> kAudio{{
    {"off", OutputTestAudio::off},
    {"tone1k", OutputTestAudio::tone1k},
    {"channelID", OutputTestAudio::channelID},
}};
constexpr std::array<std::pair<std::string_view, OutputTestHDR>, 3> kHDR{{
    {"sdr", OutputTestHDR::sdr},
    {"pq", OutputTestHDR::pq},
    {"hlg", OutputTestHDR::hlg},
}};
// Without hlg, because runNDITest only tells pq from everything else and would send hlg as SDR.
constexpr std::array<std::pair<std::string_view, OutputTestHDR>, 2> kNDIHDR{{
    {"sdr", OutputTestHDR::sdr},
    {"pq", OutputTestHDR::pq},
}};
constexpr std::array<std::pair<std::string_view, std::int32_t>, 3> kPixelFormats{{
    {"v210", capture::DeckLinkPixelFormat::yuv10},
    {"2vuy", capture::DeckLinkPixelFormat::yuv8},
    {"r210", capture::DeckLinkPixelFormat::rgb10},
}};
constexpr std::array<std::pair<std::string_view, capture::DeckLinkEmbeddedTimecodeMode>, 3> kTimecodes{{
    {"off", capture::DeckLinkEmbeddedTimecodeMode::off},
    {"rp188", capture::DeckLinkEmbeddedTimecodeMode::rp188},
    {"vitc", capture::DeckLinkEmbeddedTimecodeMode::vitc},
}};
// The parser's messages for an unknown and for a missing command list these words by hand and must
// be kept in step.
constexpr std::array<std::pair<std::string_view, Command>, 4> kCommands{{
    {"list", Command::list},
    {"test-signal", Command::testSignal},
    {"selfcheck", Command::selfcheck},
    {"ndi-test", Command::ndiTest},
}};

// The options each command takes (beyond the global ones).
bool takes(Command command, std::string_view flag) {
  // A flag that takes a value needs a place here and a branch in the parser. Listed here alone, it
  // would be accepted and its value dropped without a word.
  static constexpr std::string_view kTestSignal[] = {"--mode",         "--device",   "--pattern", "--audio",
                                                     "--channels",     "--hdr",      "--overlay", "--seconds",
                                                     "--pixel-format", "--timecode", "--record"};
  static constexpr std::string_view kNDI[] = {"--name", "--hdr", "--seconds", "--size"};
  switch (command) {
    case Command::testSignal:
      return std::ranges::find(kTestSignal, flag) != std::end(kTestSignal);
    case Command::ndiTest:
      return std::ranges::find(kNDI, flag) != std::end(kNDI);
    // The remaining commands have no options of their own.
    default:
      return false;
  }
}

}  // namespace

// Starts at the first element, so the caller must leave out the program's name. The error text has
// no prefix and the first error ends the reading. An option given twice keeps its later value.
std::expected<OutputsOptions, std::string> parseOutputsOptions(const std::vector<std::string>& arguments) {
  OutputsOptions options;
  // The struct's own default is 0; the real default is a capture constant and is set here.
  options.pixelFormat = capture::DeckLinkPixelFormat::yuv10;
  bool haveCommand = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Returns before the closing checks, so "test-signal --help" works without --mode. An error
    // further left is still reported first, and directly after an option that needs a value this
    // word is taken as the value.
    if (argument == "--help" || argument == "-h") {
      options.command = Command::help;
      return options;
    }
    // Accepted before or after the command, and with each of them.
    if (argument == "--simulated") {
      options.simulated = true;
      continue;
    }
    // Handled apart because it takes no value. Where the command does not allow it, it falls
    // through to the unknown option error below.
    if (argument == "--overlay" && haveCommand && takes(options.command, argument)) {
      options.overlay = true;
      continue;
    }
    // Values are consumed together with their options, so a bare word here can only be the command
    // or a stray argument.
    if (!argument.starts_with("-")) {
      if (haveCommand) return std::unexpected("unexpected argument \"" + argument + "\"");
      auto command = named("the command", argument, kCommands);
      if (!command) return std::unexpected("unknown command \"" + argument + "\" (list, test-signal, selfcheck or ndi-test)");
      options.command = *command;
      haveCommand = true;
      continue;
    }
    const bool global = argument == "--log-level";
    // "--mode X test-signal" fails with the hint that the command comes first, and "list --mode X"
    // with "for this command".
    if (!global && !(haveCommand && takes(options.command, argument))) {
      return std::unexpected("unknown option " + argument +
                             (haveCommand ? " for this command" : std::string(" (the command comes first)")));
    }
    if (i + 1 >= arguments.size()) return std::unexpected(argument + " needs a value");
    // Steps over the value so that the loop does not read it as an argument. The text is not
    // looked at here, so a value may itself begin with a dash.
    const std::string& value = arguments[++i];
    // Starts out as success. `keep` either stores the result or puts its error here, leaving the
    // option untouched, and the check at the end of the loop body returns it.
    std::expected<void, std::string> read;
    auto keep = [&](auto result, auto& into) {
      if (result) {
        into = *result;
      } else {
        read = std::unexpected(result.error());
      }
    };
    if (argument == "--log-level") {
      // The level is parsed only to check it; the options keep the text.
      if (auto level = logLevelOption(argument, value); level) {
        options.logLevel = value;
      } else {
        read = std::unexpected(level.error());
      }
    } else if (argument == "--mode") {
      options.mode = value;
    } else if (argument == "--device") {
      // The range only bounds the number. Whether such a card exists is found out in
      // runTestSignal.
      keep(wholeNumberOption<std::int64_t>(argument, value, 0, 63), options.device);
    } else if (argument == "--pattern") {
      keep(named(argument, value, kPatterns), options.pattern);
    } else if (argument == "--audio") {
      keep(named(argument, value, kAudio), options.audio);
    } else if (argument == "--channels") {
      keep(wholeNumberOption<std::int64_t>(argument, value, 1, 64), options.channels);
    } else if (argument == "--hdr") {
      // The command is known by now, since --hdr before it has already been refused.
      if (options.command == Command::ndiTest) {
        keep(named(argument, value, kNDIHDR), options.hdr);
      } else {
        keep(named(argument, value, kHDR), options.hdr);
      }
    } else if (argument == "--pixel-format") {
      keep(named(argument, value, kPixelFormats), options.pixelFormat);
    } else if (argument == "--timecode") {
      keep(named(argument, value, kTimecodes), options.timecode);
    } else if (argument == "--seconds") {
      // Read into a local first because the option is an optional, which must stay empty on an
      // error. The range is 1 to 604800, a week, so 0 is refused and does not mean "no limit".
      std::int64_t seconds = 0;
      keep(wholeNumberOption<std::int64_t>(argument, value, 1, 86400 * 7), seconds);
      if (read) options.seconds = seconds;
    } else if (argument == "--record") {
      options.record = value;
    } else if (argument == "--size") {
      // Split at the first "x": "1280x720" gives "1280" and "720". A bad width or height gets the
      // same message as a missing "x", one that shows the whole value.
      const auto x = value.find('x');
      const std::string sizeError = "--size needs WIDTHxHEIGHT, each from 16 to 8192, not \"" + value + "\"";
      if (x == std::string::npos) return std::unexpected(sizeError);
      auto width = wholeNumberOption<std::int32_t>(argument, value.substr(0, x), 16, 8192);
      auto height = wholeNumberOption<std::int32_t>(argument, value.substr(x + 1), 16, 8192);
      if (!width || !height) return std::unexpected(sizeError);
      options.width = *width;
      options.height = *height;
    } else if (argument == "--name") {
      options.sourceName = value;
    }
    if (!read) return std::unexpected(read.error());
  }
  if (!haveCommand) return std::unexpected("a command is needed (list, test-signal, selfcheck or ndi-test)");
  // The mode is empty unless given, so an empty --mode is refused in the same way.
  if (options.command == Command::testSignal && options.mode.empty()) {
    return std::unexpected("test-signal needs --mode (list shows the card's modes)");
  }
  // Checked after the walk because --simulated may follow --record.
  if (options.record && !options.simulated) return std::unexpected("--record needs --simulated");
  // The default name is not empty, so this catches only an empty --name.
  if (options.sourceName.empty()) return std::unexpected("--name needs a source name");
  return options;
}

}  // namespace qel::tools::outputs
