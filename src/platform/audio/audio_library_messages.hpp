// The sound libraries below PortAudio (ALSA's and JACK's) print their own
// diagnostics on stderr. On a machine without a sound card, PortAudio's
// device scan alone prints about sixty of them ("cannot find card '0'",
// "jack server is not running or cannot be started") before the player says
// in one line that there is no output. routeAudioLibraryMessagesToLog()
// sends them to the "qel.platform.audio" log at debug level instead.
//
// The libraries' handler setters are looked up by name in the libraries
// PortAudio has already loaded, so nothing links against ALSA or JACK; a
// library that is not loaded is left alone.
//
// Threads: call before Pa_Initialize (PortAudioBackend::create does); the
// first call installs the handlers for the life of the process, later calls
// do nothing. The handlers may run on any thread, PortAudio's own included:
// with debug logging off they only test the level.
#pragma once

namespace qel::platform::audio {

void routeAudioLibraryMessagesToLog();

}  // namespace qel::platform::audio
