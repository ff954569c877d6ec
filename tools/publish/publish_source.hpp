// Where qel_publish's pictures and sound come from (--source KIND[:ARG]):
// the development programme, or one of the sending side's sources opened
// as a SendingSource for the sending road. The kinds:
//
//   programme               the synthetic programme (the default)
//   file:PATH               a media file, once or, with --repeat, over and over
//   screen[:DISPLAY]        an X screen ($DISPLAY without one), with --audio
//   ndi:NAME                an NDI source on the network
//   decklink[:DEVICE]       a DeckLink card's input (the first without one);
//                           --simulated plays a simulated card instead
//   test-signal[:PATTERN]   a still test pattern and a tone
//
// Thread note: plain values; openPublishSource blocks its caller (any
// thread but `loop`'s) while the source opens.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/runtime/run_loop.hpp"
#include "services/streamer/screen_sending_source.hpp"
#include "services/streamer/sending_source.hpp"

namespace qel::publish {

struct PublishOptions;

enum class PublishSourceKind : std::uint8_t { programme, file, screen, ndi, decklink, testSignal };

struct PublishSource {
  PublishSourceKind kind = PublishSourceKind::programme;
  // The ARG after the kind's colon; empty: the kind's default.
  std::string argument;
  friend bool operator==(const PublishSource&, const PublishSource&) = default;
};

// The screen's sound (--audio none|system|input[:NAME]).
struct PublishSourceAudio {
  services::streamer::ScreenSound sound = services::streamer::ScreenSound::none;
  std::string device;  // input only; empty: the default input
  friend bool operator==(const PublishSourceAudio&, const PublishSourceAudio&) = default;
};

// Errors are one line: an unknown kind, an argument the kind does not take
// or a malformed one.
std::expected<PublishSource, std::string> parsePublishSource(std::string_view text);
std::expected<PublishSourceAudio, std::string> parsePublishSourceAudio(std::string_view text);
// The kind as --source names it ("test-signal").
std::string_view publishSourceKindName(PublishSourceKind kind);
// What the messages call it: "file /media/take.mp4", "screen :1", ...
std::string describePublishSource(const PublishSource& source);

// The options' source, not the programme. The error is one line, "cannot
// open <description>: <reason>".
std::expected<services::streamer::SendingSource, std::string> openPublishSource(const PublishOptions& options,
                                                                                platform::RunLoop& loop);

}  // namespace qel::publish
