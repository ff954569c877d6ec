// The colour a file's pictures carry as attachments: primaries, transfer
// function, Y'CbCr matrix, chroma siting, field count, and the mastering
// display and content light level where the file has them.
//
// Every picture of a run is tagged alike, as a decoder tags pictures from
// its stream's description, so the encoder and the colour stages read the
// colour from the buffer alone. The signal range is not attached: it rides
// in the pixel format the reader delivers (video or full range bi-planar,
// or RGB). Values a stream leaves unspecified are left off.
//
// Thread note: one per reader, used on its reading thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct AVFrame;
struct AVStream;

namespace qel::platform {
class PixelBuffer;
}

namespace qel::capture {

class LibavPictureColour {
 public:
  // The stream's own HDR metadata (a container's mastering display and
  // light level boxes) serves every picture that brings none.
  explicit LibavPictureColour(const AVStream& stream);

  // Tags `picture` with the colour of the decoded `frame`. HDR metadata
  // sent with one picture (a key picture's messages) stays for the
  // pictures after it.
  void attach(const AVFrame& frame, platform::PixelBuffer& picture);

 private:
  std::optional<std::vector<std::uint8_t>> masteringDisplay_;
  std::optional<std::vector<std::uint8_t>> contentLightLevel_;
};

}  // namespace qel::capture
