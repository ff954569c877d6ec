#include "capture/file/libav_file_reader.hpp"

#include "capture/file/file_playback_source.hpp"

namespace qel::capture {

std::expected<std::shared_ptr<FileAssetReader>, MediaFileError> makeLibavFileReader(const MediaFileTracks&) {
  return std::unexpected(MediaFileError{-1, "reading is not built yet"});
}

FileMediaBackend libavFileMediaBackend() { return {&probeMediaFile, &makeLibavFileReader}; }

}  // namespace qel::capture
