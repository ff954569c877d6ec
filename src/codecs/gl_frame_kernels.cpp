/*
 * Runs the frame-conversion kernels as GL compute programs and returns their results as CPU data.
 * Each public kernel call goes through Worker::run, which executes it on one serial queue with the
 * GL context made current, while the caller waits. There the inputs are uploaded to textures or
 * storage buffers, a program is dispatched over the output size, and the result is read back.
 * create() must first have built the context and compiled the programs on that same queue. A
 * failed kernel call yields nullopt without the GPU error; only create() passes the error on.
 */
#include "codecs/gl_frame_kernels.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_context.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/gpu/shader_library.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::codecs {

namespace gpu = platform::gpu;

namespace {

// Image channel counts other than 1 and 2 select a four-channel format, and unorm10 has a single
// format whatever its channel count.
gpu::GpuTextureFormat textureFormatOf(const KernelImage& image) {
  using F = gpu::GpuTextureFormat;
  switch (image.kind) {
    case TexelKind::unorm8: return image.channels == 1 ? F::r8 : (image.channels == 2 ? F::rg8 : F::rgba8);
    case TexelKind::unorm16: return image.channels == 1 ? F::r16 : (image.channels == 2 ? F::rg16 : F::rgba16);
    case TexelKind::unorm10: return F::rgb10a2;
    // Float images leave the switch and take the return below it, which also keeps every path
    // returning a value.
    case TexelKind::float32: break;
  }
  return image.channels == 1 ? F::r32f : (image.channels == 2 ? F::rg32f : F::rgba32f);
}

// Creates GL objects, so it has to run inside Worker::run. An empty image is refused before any
// texture is created.
std::optional<gpu::GpuTexture> upload(const KernelImage& image) {
  if (image.width < 1 || image.height < 1) return std::nullopt;
  // Three-channel floats have no format in textureFormatOf, which would pick rgba32f. A 2 × 1
  // image would then supply 6 floats where the texture takes 8.
  if (image.kind == TexelKind::float32 && image.channels == 3) return std::nullopt;
  auto texture = gpu::GpuTexture::create(textureFormatOf(image), static_cast<std::uint32_t>(image.width),
                                         static_cast<std::uint32_t>(image.height));
  if (!texture) return std::nullopt;
  // A default-constructed expected<void> counts as success, so each case has to assign it for a
  // failed upload to be noticed below.
  std::expected<void, gpu::GpuError> done;
  switch (image.kind) {
    case TexelKind::unorm8: {
      // KernelImage keeps codes in 16 bits, but these formats take one byte per channel, so the
      // codes are narrowed first. Values 0 to 255 survive unchanged.
      std::vector<std::uint8_t> bytes(image.codes.begin(), image.codes.end());
      done = texture->upload(bytes);
      break;
    }
    case TexelKind::unorm16: done = texture->upload(image.codes); break;
    case TexelKind::unorm10: {
      // The words as 'l10r' stores them (blue in bits 0-9), which the
      // texture reads as its red channel.
      std::vector<std::uint32_t> words(static_cast<std::size_t>(image.width) * image.height);
      // Codes come as R, G, B triples, so the image needs three per pixel, each below 1024 or it
      // would spill into the next field. R 1, G 2, B 3 gives 0xC0100803: red in bits 20-29, green
      // in bits 10-19, and the two alpha bits set, which means opaque.
      for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = (std::uint32_t{image.codes[i * 3]} << 20) | (std::uint32_t{image.codes[i * 3 + 1]} << 10) |
                   image.codes[i * 3 + 2] | (3u << 30);
      }
      done = texture->upload(words);
      break;
    }
    case TexelKind::float32: done = texture->upload(image.floats); break;
  }
  if (!done) return std::nullopt;
  return std::move(*texture);
}

// The format is rgba32f even for a one-channel plane, because readBack labels what it reads as
// four channels.
std::optional<gpu::GpuTexture> makeOutputImage(int width, int height) {
  if (width < 1 || height < 1) return std::nullopt;
  auto texture = gpu::GpuTexture::create(gpu::GpuTextureFormat::rgba32f, static_cast<std::uint32_t>(width),
                                         static_cast<std::uint32_t>(height));
  if (!texture) return std::nullopt;
  return std::move(*texture);
}

// Expects a texture from makeOutputImage: the channel count is set to 4 without looking at the
// format. The initialisers follow the field order of KernelImage, leaving codes empty.
std::optional<KernelImage> readBack(const gpu::GpuTexture& texture) {
  auto floats = texture.readAs<float>();
  if (!floats) return std::nullopt;
  KernelImage image{static_cast<int>(texture.width()),
                    static_cast<int>(texture.height()),
                    4,
                    TexelKind::float32,
                    {},
                    std::move(*floats)};
  return image;
}

// Rounds the size up to whole words: 5 bytes take (5 + 3) / 4 = 2 words. An empty span counts as 1
// byte, so there is still one zero word to bind.
std::optional<gpu::GpuBuffer> bytesBuffer(std::span<const std::uint8_t> bytes) {
  // Storage blocks read whole words; the tail is padded with zeros.
  std::vector<std::uint32_t> words((std::max<std::size_t>(bytes.size(), 1) + 3) / 4, 0);
  // An empty span may hold a null pointer, which memcpy must not be given even for a size of 0.
  if (!bytes.empty()) std::memcpy(words.data(), bytes.data(), bytes.size());
  auto buffer = gpu::GpuBuffer::createWith(words);
  if (!buffer) return std::nullopt;
  return std::move(*buffer);
}

// Copies the struct's bytes as they lie in memory, so the C++ layout of Block must equal the
// std430 block of the program that reads it.
template <class Block>
std::optional<gpu::GpuBuffer> blockBuffer(const Block& block) {
  auto buffer = gpu::GpuBuffer::createWith(std::span{&block, 1});
  if (!buffer) return std::nullopt;
  return std::move(*buffer);
}

// Looks for the names of Mesa's software rasterisers anywhere in the string, since a renderer
// string usually carries more than the name. The match is case-sensitive.
bool isSoftware(const std::string& renderer) {
  for (const char* name : {"llvmpipe", "softpipe", "swrast"}) {
    if (renderer.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Owns the queue, the context and everything created in it. The queue is declared first, so it is
// destroyed last and can still run the clean-up in the destructor.
struct GlFrameKernels::Worker {
  platform::SerialQueue queue{"qel.codecs.gpu-frame-processor", "gpu-frames"};
  // The following live on the queue's thread only.
  std::unique_ptr<gpu::GpuContext> context;
  gpu::GpuProgram convertSamples;
  gpu::GpuProgram resample;
  gpu::GpuProgram scaleSamples;
  gpu::GpuProgram unpackRgb10;
  gpu::GpuProgram unpackRgb10Surface;
  std::optional<gpu::GpuTexture> placeholder;  // bound where a program reads no texture
  // Written once in start(), before create() hands out the object, so the accessors read it
  // without going through the queue.
  std::string renderer;

  // Must run on the queue. The context comes first because programs and textures are created in
  // it. The first error ends the sequence and leaves later members empty, a state the destructor
  // accepts.
  std::expected<void, gpu::GpuError> start() {
    auto created = gpu::GpuContext::createHeadless();
    if (!created) return std::unexpected(created.error());
    context = std::move(*created);
    renderer = context->renderer();
    auto library = gpu::ShaderLibrary::locate();
    if (!library) return std::unexpected(library.error());
    // Compiling all programs here makes a shader that does not build fail create() rather than a
    // later kernel call.
    const std::pair<gpu::GpuProgram*, const char*> programs[] = {
        {&convertSamples, "frame_conversion/convert_samples.comp"},
        {&scaleSamples, "frame_conversion/scale_samples.comp"},
        {&unpackRgb10, "frame_conversion/unpack_rgb10.comp"},
        {&resample, "frame_conversion/resample.comp"},
        {&unpackRgb10Surface, "frame_conversion/unpack_rgb10_surface.comp"},
    };
    for (const auto& [program, path] : programs) {
      auto compiled = library->compileCompute(path);
      if (!compiled) return std::unexpected(compiled.error());
      *program = std::move(*compiled);
    }
    auto dummy = gpu::GpuTexture::create(gpu::GpuTextureFormat::rgba8, 1, 1);
    if (!dummy) return std::unexpected(dummy.error());
    placeholder = std::move(*dummy);
    return {};
  }

  ~Worker() {
    // GL objects go on the thread that holds the context, before it.
    queue.sync([this] {
      // After a failed start() some of these are still empty, and resetting them does nothing.
      placeholder.reset();
      convertSamples = {};
      resample = {};
      scaleSamples = {};
      unpackRgb10 = {};
      unpackRgb10Surface = {};
      context.reset();
    });
  }

  // `work` must return an optional, because nullopt stands for a context that cannot be used.
  // Since sync waits for the work to end, callers may capture their arguments by reference.
  template <class F>
  auto run(F&& work) -> decltype(work()) {
    return queue.sync([&]() -> decltype(work()) {
      if (!context || !context->makeCurrent()) return std::nullopt;
      return work();
    });
  }

  // One pass into `output`, a new float image; false when it cannot run.
  bool resamplePass(const gpu::GpuTexture& input, TexelKind inputKind, int outWidth, int outHeight,
                    const ResampleAxis& axis, bool vertical, std::optional<gpu::GpuTexture>& output) {
    // The output is assigned before the later steps can fail, so after a false return it may hold
    // a texture without a valid result.
    output = makeOutputImage(outWidth, outHeight);
    if (!output) return false;
    ResampleParams params{axis, vertical ? 1u : 0u, static_cast<std::uint32_t>(inputKind),
                          static_cast<std::uint32_t>(outWidth), static_cast<std::uint32_t>(outHeight)};
    auto block = blockBuffer(params);
    if (!block) return false;
    // Storage blocks, samplers and images have separate binding points in GL, so the three uses of
    // index 0 do not collide. The indices must match those in the shader.
    resample.use();
    block->bindStorage(0);
    input.bindSampler(0);
    output->bindImage(0, gpu::GpuImageAccess::writeOnly);
    return gpu::dispatchComputeCovering(resample, static_cast<std::uint32_t>(outWidth),
                                        static_cast<std::uint32_t>(outHeight))
        .has_value();
  }
};

GlFrameKernels::GlFrameKernels(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}
// Defaulted here, below the definition of Worker, because unique_ptr needs the complete type to
// delete it.
GlFrameKernels::~GlFrameKernels() = default;

std::expected<std::unique_ptr<GlFrameKernels>, gpu::GpuError> GlFrameKernels::create() {
  auto worker = std::make_unique<Worker>();
  // Starting on the queue puts the context on the thread that later calls use. If this fails, the
  // worker's destructor releases whatever was made, on that same thread.
  auto started = worker->queue.sync([&] { return worker->start(); });
  if (!started) return std::unexpected(started.error());
  return std::unique_ptr<GlFrameKernels>(new GlFrameKernels(std::move(worker)));
}

// The reference points into the worker and is valid only as long as this object.
const std::string& GlFrameKernels::renderer() const { return worker_->renderer; }
bool GlFrameKernels::isSoftwareRenderer() const { return isSoftware(worker_->renderer); }

std::optional<ConvertedPlanes> GlFrameKernels::convertSamples(const ConversionParams& params,
                                                              const ConvertSamplesInputs& inputs) {
  return worker_->run([&]() -> std::optional<ConvertedPlanes> {
    ConvertedPlanes out;
    out.lumaWidth = static_cast<int>(params.outWidth);
    out.lumaHeight = static_cast<int>(params.outHeight);
    // The division drops a remainder: an output width of 5 with th = 2 gives 2 chroma columns. The
    // max keeps a zero subsampling factor from dividing by zero.
    out.chromaWidth = static_cast<int>(params.outWidth / std::max(params.th, 1u));
    out.chromaHeight = static_cast<int>(params.outHeight / std::max(params.tv, 1u));
    const auto lumaCount = static_cast<std::size_t>(out.lumaWidth) * out.lumaHeight;
    const auto chromaCount = static_cast<std::size_t>(out.chromaWidth) * out.chromaHeight;
    if (lumaCount == 0) return std::nullopt;

    std::optional<gpu::GpuTexture> texture0, texture1;
    // A null input leaves its optional empty, and the placeholder is bound instead. A given image
    // that fails to upload ends the call.
    if (inputs.texture0 && !(texture0 = upload(*inputs.texture0))) return std::nullopt;
    if (inputs.texture1 && !(texture1 = upload(*inputs.texture1))) return std::nullopt;
    auto bytes = bytesBuffer(inputs.bytes);
    auto block = blockBuffer(params);
    // The program writes one 32-bit word per luma code and one per Cb, Cr pair, hence 4 bytes for
    // each. The chroma buffer keeps at least one word so that it is never created empty.
    auto lumaOut = gpu::GpuBuffer::create(lumaCount * 4, gpu::GpuBufferUsage::gpuWrites);
    auto chromaOut = gpu::GpuBuffer::create(std::max<std::size_t>(chromaCount, 1) * 4, gpu::GpuBufferUsage::gpuWrites);
    if (!bytes || !block || !lumaOut || !chromaOut) return std::nullopt;

    worker_->convertSamples.use();
    bytes->bindStorage(0);
    block->bindStorage(1);
    lumaOut->bindStorage(2);
    chromaOut->bindStorage(3);
    (texture0 ? *texture0 : *worker_->placeholder).bindSampler(0);
    (texture1 ? *texture1 : *worker_->placeholder).bindSampler(1);
    // The dispatch covers the luma grid; chroma is written by the same run, not by a second one.
    if (!gpu::dispatchComputeCovering(worker_->convertSamples, params.outWidth, params.outHeight)) return std::nullopt;

    auto luma = lumaOut->readAll<std::uint32_t>();
    auto chroma = chromaOut->readAll<std::uint32_t>();
    if (!luma || !chroma) return std::nullopt;
    out.luma.resize(lumaCount);
    for (std::size_t i = 0; i < lumaCount; ++i) out.luma[i] = static_cast<std::uint16_t>((*luma)[i]);
    out.chroma.resize(chromaCount * 2);
    for (std::size_t i = 0; i < chromaCount; ++i) {
      // Cb is in the low half of the word and Cr in the high half: 0x02000040 unpacks to Cb 64 and
      // Cr 512.
      out.chroma[2 * i] = static_cast<std::uint16_t>((*chroma)[i] & 0xFFFFu);
      out.chroma[2 * i + 1] = static_cast<std::uint16_t>((*chroma)[i] >> 16);
    }
    return out;
  });
}

std::optional<KernelImage> GlFrameKernels::resample(const KernelImage& input, int outWidth, int outHeight,
                                                    const ResampleAxis& horizontal, const ResampleAxis& vertical) {
  return worker_->run([&]() -> std::optional<KernelImage> {
    auto source = upload(input);
    if (!source) return std::nullopt;
    std::optional<gpu::GpuTexture> across, result;
    // Only the width changes here: reducing 1920 × 1080 to 960 × 540 leaves 960 × 1080 in
    // `across`.
    if (!worker_->resamplePass(*source, input.kind, outWidth, input.height, horizontal, false, across)) {
      return std::nullopt;
    }
    // The input is now the float texture of the first pass, so its kind is float32 whatever kind
    // the original image had.
    if (!worker_->resamplePass(*across, TexelKind::float32, outWidth, outHeight, vertical, true, result)) {
      return std::nullopt;
    }
    return readBack(*result);
  });
}

std::optional<KernelImage> GlFrameKernels::scaleSamples(const KernelImage& input, int outWidth, int outHeight,
                                                        bool tenBit) {
  return worker_->run([&]() -> std::optional<KernelImage> {
    auto source = upload(input);
    auto output = makeOutputImage(outWidth, outHeight);
    // A negative output size would wrap in these casts, but makeOutputImage has then returned
    // nullopt, and the check below ends the call before the block is bound.
    PlaneParams params{static_cast<std::uint32_t>(input.width),
                       static_cast<std::uint32_t>(input.height),
                       static_cast<std::uint32_t>(outWidth),
                       static_cast<std::uint32_t>(outHeight),
                       tenBit ? 1u : 0u,
                       0,
                       static_cast<std::uint32_t>(input.kind),
                       0};
    auto block = blockBuffer(params);
    if (!source || !output || !block) return std::nullopt;
    worker_->scaleSamples.use();
    block->bindStorage(0);
    source->bindSampler(0);
    output->bindImage(0, gpu::GpuImageAccess::writeOnly);
    if (!gpu::dispatchComputeCovering(worker_->scaleSamples, params.outWidth, params.outHeight)) return std::nullopt;
    return readBack(*output);
  });
}

std::optional<KernelImage> GlFrameKernels::unpackRgb10(std::span<const std::uint8_t> bytes, std::uint32_t rowBytes,
                                                       int width, int height) {
  return worker_->run([&]() -> std::optional<KernelImage> {
    auto input = bytesBuffer(bytes);
    auto output = makeOutputImage(width, height);
    // Input and output sizes are equal, as unpacking keeps the pixel grid. The input kind stays 0
    // because the pixels come from a storage buffer, not a texture.
    PlaneParams params{static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height),
                       static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height),
                       0,
                       rowBytes,
                       0,
                       0};
    auto block = blockBuffer(params);
    if (!input || !output || !block) return std::nullopt;
    worker_->unpackRgb10.use();
    // The block is at 0 and the bytes at 1, the reverse of convertSamples.
    block->bindStorage(0);
    input->bindStorage(1);
    output->bindImage(0, gpu::GpuImageAccess::writeOnly);
    if (!gpu::dispatchComputeCovering(worker_->unpackRgb10, params.outWidth, params.outHeight)) return std::nullopt;
    return readBack(*output);
  });
}

std::optional<KernelImage> GlFrameKernels::unpackRgb10Surface(const KernelImage& surface) {
  return worker_->run([&]() -> std::optional<KernelImage> {
    // Other kinds are refused before the upload, so the texture is sure to be in the packed 10-bit
    // format.
    if (surface.kind != TexelKind::unorm10) return std::nullopt;
    auto source = upload(surface);
    auto output = makeOutputImage(surface.width, surface.height);
    PlaneParams params{static_cast<std::uint32_t>(surface.width),
                       static_cast<std::uint32_t>(surface.height),
                       static_cast<std::uint32_t>(surface.width),
                       static_cast<std::uint32_t>(surface.height),
                       0,
                       0,
                       static_cast<std::uint32_t>(TexelKind::unorm10),
                       0};
    auto block = blockBuffer(params);
    if (!source || !output || !block) return std::nullopt;
    worker_->unpackRgb10Surface.use();
    block->bindStorage(0);
    source->bindSampler(0);
    output->bindImage(0, gpu::GpuImageAccess::writeOnly);
    if (!gpu::dispatchComputeCovering(worker_->unpackRgb10Surface, params.outWidth, params.outHeight)) {
      return std::nullopt;
    }
    return readBack(*output);
  });
}

}  // namespace qel::codecs
