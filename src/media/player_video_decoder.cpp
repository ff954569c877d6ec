#include "media/player_video_decoder.hpp"

#include <utility>
#include <variant>

namespace qel::media {
namespace {

class VideoToolboxPlayerDecoder final : public PlayerVideoDecoder {
 public:
  explicit VideoToolboxPlayerDecoder(const codecs::DecoderConfig& config)
      : decoder_(codecs::VideoDecoder::create(config)) {}
  asio::awaitable<Result> decode(codecs::DecoderInputFrame frame) override {
    auto operation = decoder_->decode(std::move(frame));
    co_return co_await std::move(operation);
  }
  void reset() override { decoder_->reset(); }
  asio::awaitable<std::optional<codecs::VideoDecoderRuntimeDiagnostics>> runtimeDiagnostics() override {
    auto query = decoder_->currentRuntimeDiagnostics();
    co_return co_await std::move(query);
  }

 private:
  std::shared_ptr<codecs::VideoDecoder> decoder_;
};

}  // namespace

asio::awaitable<std::optional<codecs::VideoDecoderRuntimeDiagnostics>> PlayerVideoDecoder::runtimeDiagnostics() {
  co_return std::nullopt;
}

std::shared_ptr<PlayerVideoDecoder> makeVideoToolboxPlayerDecoder(const codecs::DecoderConfig& config) {
  return std::make_shared<VideoToolboxPlayerDecoder>(config);
}

std::string describeDecoderError(const codecs::VideoDecoderError& error) {
  if (const auto* decoding = std::get_if<codecs::DecodingError>(&error)) return decoding->description();
  return "AV1 sequence header truncated";
}

}  // namespace qel::media
