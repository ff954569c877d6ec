// PortAudio opens every PCM the ALSA configuration names while it lists
// devices. Where PulseAudio is installed, so is ALSA's plugin set, whose
// A52 encoder plugin loads libavcodec (and its many libraries) and unloads
// it again on close: what those libraries allocated when they were loaded
// then has no owner left, and LeakSanitizer reports it at exit. Keeping
// libavcodec loaded for the whole run keeps that memory reachable; the
// reference below is what keeps the linker from dropping the library.
extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

[[maybe_unused]] const unsigned kLinkedAvcodecVersion = avcodec_version();

}  // namespace
