// What the view model runs on, given to its constructor.
//
//   mainLoop            the main loop: every published field, observer and
//                       main-only field (MainExecutor in programs,
//                       ManualExecutor in tests)
//   mediaIngressQueue   "com.qel.player.media-ingress": receivers deliver
//                       media here
//   backgroundLoop      work sent off the main loop (the scopes' chart
//                       image, the audio output build)
//   clocks              wall, monotonic and continuous time
//   standardDefaults    the process's standard defaults store
//   makeRoomLink        makes the link rooms are joined through
//   makeRenderer        the on-screen renderer; none without a GPU
//   captureAuthorization camera and microphone consent (null: the system's)
//   makeAudioPlayer     the speaker output for given options (PortAudio on
//                       the default device in programs, a virtual device in
//                       tests); none when no audio output can be reached
//   makeVideoDecoder    the video decoders (tests: fakes)
//   makeDisplayLink     each pipeline's display link
//   makeOutputGrader    the external outputs' LUT grader (tests: fakes)
//   makeOutputTestSeams the output test generator's queue and converter
//                       (tests: a manual queue)
//
// Tests may put all three loops on one ManualExecutor.
//
// Threads: made and handed over on the main loop; the loops it owns (and
// their threads) end when the last copy is released.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/capture_authorization.hpp"
#include "core/qel_automation_switches.hpp"
#include "media/audio_player.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/storage/key_value_store.hpp"
#include "transport/p2p/p2p_network_settings.hpp"

// Made through the runtime's factories; their headers come with the files
// that use them, so that the view model's public header stays light.
namespace qel::platform {
class MainExecutor;
class RunLoop;
}  // namespace qel::platform
namespace qel::codecs {
struct DecoderConfig;
}
namespace qel::media {
class DisplayLinkProvider;
class NativePlaybackOutputGrader;
class PlayerVideoDecoder;
}
namespace qel::capture {
struct OutputTestGeneratorSeams;
}
namespace qel::app {
class PlayerRenderer;
}  // namespace qel::app

// The join's services.
namespace qel::platform::room {
class Room;
class RoomLink;
}
namespace qel::platform {
class HttpTransport;
}
namespace qel::services {
using platform::HttpTransport;
}
namespace qel::transport {
class QUICRelayReceiver;
struct QUICRelayReceiverConfiguration;
}  // namespace qel::transport

namespace qel::app {

inline constexpr std::string_view kMediaIngressQueueLabel = "com.qel.player.media-ingress";
inline constexpr std::string_view kBackgroundQueueLabel = "com.qel.player.background";

struct PlayerRuntime {
  std::shared_ptr<platform::RunLoop> mainLoop;
  std::shared_ptr<platform::RunLoop> mediaIngressQueue;
  std::shared_ptr<platform::RunLoop> backgroundLoop;
  const platform::Clocks* clocks = nullptr;
  std::shared_ptr<platform::KeyValueStore> standardDefaults;
  std::function<std::shared_ptr<platform::room::RoomLink>()> makeRoomLink;
  std::function<std::shared_ptr<PlayerRenderer>()> makeRenderer;
  // Camera and microphone consent for the call; null: the system's
  // (always authorised on Linux).
  std::shared_ptr<CaptureAuthorization> captureAuthorization;
  std::function<std::shared_ptr<media::AudioPlayer>(const media::AudioPlayer::Options&)> makeAudioPlayer;
  // The decoders of the video road; empty: the codec layer's.
  std::function<std::shared_ptr<media::PlayerVideoDecoder>(const codecs::DecoderConfig&)> makeVideoDecoder;
  // The display link of each pipeline; empty: a system link with no display
  // source (it ticks on its fallback timer).
  std::function<std::shared_ptr<media::DisplayLinkProvider>()> makeDisplayLink;
  // The external outputs' LUT grader; empty: the player's (the shared
  // managed processor's graded playback).
  std::function<std::unique_ptr<media::NativePlaybackOutputGrader>()> makeOutputGrader;
  // What the output test generator runs on; empty: its own queue, the
  // shared converter and the system's inhibitor.
  std::function<capture::OutputTestGeneratorSeams()> makeOutputTestSeams;

  // ---- Local automation ----
  // The switches (absent: the process's command line and environment, read
  // once) and the private folder (empty: the standard per-user one).
  std::optional<core::QELAutomationSwitches> automationSwitches;
  std::string automationDirectory;

  // ---- The join ----
  // The service client's HTTP transport; null: libcurl's.
  std::shared_ptr<services::HttpTransport> serviceTransport;
  // The join's room for a description's server URL and room token; empty: a
  // room on makeRoomLink()'s link with a strand of its own.
  std::function<std::shared_ptr<platform::room::Room>(const std::string& serverURL, const std::string& token)>
      makeRoom;
  // The relay receivers of the join (and the colour receiver's relay leg);
  // empty: the program's, with the main loop and the standard defaults.
  std::function<std::shared_ptr<transport::QUICRelayReceiver>(const transport::QUICRelayReceiverConfiguration&)>
      makeRelayReceiver;
  // The colour receiver's direct path: where it may send STUN and SSDP, and
  // the interfaces it offers; absent or null: the program defaults with
  // their environment overrides, and the system's interfaces.
  std::optional<transport::P2PNetworkSettings> p2pNetworkSettings;
  std::shared_ptr<const platform::InterfaceAddressSource> interfaceAddresses;

  // A program's runtime: `mainLoop` (not owned; it must outlive the view
  // model), two serial queues of its own, the system clocks, the standard
  // defaults in the application data folder (in memory, with an error in the
  // log, when that cannot be opened), loopback rooms and the GPU renderer.
  static PlayerRuntime standard(platform::MainExecutor& mainLoop);
};

}  // namespace qel::app
