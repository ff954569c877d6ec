// The reader of a file's run on the demuxer and libavcodec's decoders.
//
// Pictures come in the pixel format the source chose: the bi-planar
// Y'CbCr formats through the decoders' one copy into pooled buffers, 'BGRA'
// through libswscale, and 'RGhA' through libswscale's 16-bit RGBA packed to
// half floats here (libswscale writes no half float). Every picture carries
// its stream's colour as attachments (libav_picture_colour.hpp). Sound comes as
// interleaved 32-bit float at the file's own rate and channel count:
// libswresample changes only the sample layout, never the rate or the
// channels.
//
// A start time is reached by seeking back to the key picture before it and
// decoding forward, dropping what ends before it.
//
// Thread note: the outputs are read on one thread at a time; status() and
// cancelReading() are safe from any thread.
#pragma once

#include <expected>
#include <memory>

#include "capture/file/file_asset_reader.hpp"

namespace qel::capture {

std::expected<std::shared_ptr<FileAssetReader>, MediaFileError> makeLibavFileReader(const MediaFileTracks& tracks);

}  // namespace qel::capture
