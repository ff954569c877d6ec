/*
 * Runs the output converter's packs, test patterns and RGB conversions as compute dispatches in
 * the GL context of one worker queue. create() makes the queue, finds the shader folder and
 * compiles the programs, in that order, since each step needs the one before. An operation then
 * runs as a single command: it uploads its input, fills parameter blocks, binds, dispatches and
 * reads the result back into the caller's memory. The first error ends the command and reaches the
 * caller as false. The operations share the programs and one pack buffer held in Kernels, and an
 * operation whose optional program is empty goes to the CPU back end instead.
 */
#include "capture/decklink/gl_converter_backend.hpp"

#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "capture/decklink/cpu_converter_backend.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/decklink/rec709_output_transform.hpp"
#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_pixel_planes.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/gpu/shader_library.hpp"

namespace qel::capture {
namespace {

namespace gpu = platform::gpu;
using platform::PixelBuffer;
using GpuResult = std::expected<void, gpu::GpuError>;

constexpr const char* kWorkerLabel = "qel.capture.decklink.converter";
constexpr std::string_view kShaderFolder = "decklink";

// Rewraps an error so that a function with a different value type can return it, such as a
// texture's error from a function that yields nothing.
std::unexpected<gpu::GpuError> gpuFailure(const gpu::GpuError& error) { return std::unexpected(error); }

// A kernel by its name, or its error (shaderFileNotFound: no such file).
std::expected<gpu::GpuProgram, gpu::GpuError> compileKernel(const gpu::ShaderLibrary& library, std::string_view name) {
  // For example, generate_rp219 is looked up as decklink/generate_rp219.comp.
  return library.compileCompute(std::string(kShaderFolder) + "/" + std::string(name) + ".comp");
}

// Separates an absent kernel file from one that fails to compile; compile() words the two
// differently and lets an absent r210 kernel pass in silence.
bool isMissing(const gpu::GpuError& error) { return error.kind == gpu::GpuErrorKind::shaderFileNotFound; }

// Makes a buffer of exactly sizeof(Value) bytes, 44 for PackParams and 28 for TestPatternParams,
// so the struct's layout must match the kernel's block field for field. It creates a GL object and
// so has to run on the worker.
template <class Value>
std::expected<gpu::GpuBuffer, gpu::GpuError> storageBlock(const Value& value) {
  return gpu::GpuBuffer::createWith(std::span{&value, 1});
}

// A storage block has no one-byte bool, so the flag travels as a 32-bit 0 or 1.
std::expected<gpu::GpuBuffer, gpu::GpuError> flagBlock(bool value) {
  const std::uint32_t word = value ? 1u : 0u;
  return storageBlock(word);
}

// The output planes of a 4:4:4 picture: 16-bit images whatever the depth
// (decklink_output.glsl says why).
struct OutputImages {
  gpu::GpuTexture luma;
  gpu::GpuTexture chroma;

  // Both planes get the full picture size, because 4:4:4 chroma is not subsampled. If the second
  // texture fails, the first is released on return.
  static std::expected<OutputImages, gpu::GpuError> make(const PixelBuffer& output) {
    const auto width = static_cast<std::uint32_t>(output.width());
    const auto height = static_cast<std::uint32_t>(output.height());
    auto luma = gpu::GpuTexture::create(gpu::GpuTextureFormat::r16, width, height);
    if (!luma) return gpuFailure(luma.error());
    auto chroma = gpu::GpuTexture::create(gpu::GpuTextureFormat::rg16, width, height);
    if (!chroma) return gpuFailure(chroma.error());
    return OutputImages{std::move(*luma), std::move(*chroma)};
  }

  // The units must match the kernel's own bindings, which differ: 0 and 1 for the patterns and
  // R12B, 1 and 2 for the other RGB kernels.
  void bind(unsigned lumaUnit, unsigned chromaUnit) const {
    luma.bindImage(lumaUnit, gpu::GpuImageAccess::writeOnly);
    chroma.bindImage(chromaUnit, gpu::GpuImageAccess::writeOnly);
  }

  // Into the buffer's planes: 10-bit words as they are, 8-bit codes
  // narrowed to their byte.
  GpuResult readInto(PixelBuffer& output) const {
    const bool tenBit = output.formatInfo().bitDepth == 10;
    for (std::size_t plane = 0; plane < 2; ++plane) {
      // Reads back the whole texture with its rows tightly packed, whereas the output's rows are
      // found through row() and may be padded. That is why the copy goes row by row.
      auto words = (plane == 0 ? luma : chroma).readAs<std::uint16_t>();
      if (!words) return gpuFailure(words.error());
      // Counts 16-bit words, not bytes: chroma holds two per pixel, so a width of 1920 gives 1920
      // luma words and 3840 chroma words.
      const std::size_t perRow = static_cast<std::size_t>(output.width()) * (plane == 0 ? 1 : 2);
      for (int y = 0; y < output.height(); ++y) {
        std::uint8_t* row = output.row(plane, y).data();
        const std::uint16_t* from = words->data() + perRow * static_cast<std::size_t>(y);
        if (tenBit) {
          std::memcpy(row, from, perRow * 2);
        } else {
          // The cast keeps the low byte only, so the kernel must have written codes from 0 to 255:
          // 235 stays 235, but 256 would become 0.
          for (std::size_t i = 0; i < perRow; ++i) row[i] = static_cast<std::uint8_t>(from[i]);
        }
      }
    }
    return {};
  }
};

// A picture's first plane as a four-byte-a-pixel texture of its raw bytes
// (the RGB sources: 'r210' words, B G R A bytes).
std::expected<gpu::GpuTexture, gpu::GpuError> uploadRawPixels(const PixelBuffer& source) {
  auto texture = gpu::GpuTexture::create(gpu::GpuTextureFormat::rgba8, static_cast<std::uint32_t>(source.width()),
                                         static_cast<std::uint32_t>(source.height()));
  if (!texture) return gpuFailure(texture.error());
  // The row stride goes along with the bytes, since it need not equal four times the width.
  if (auto done = texture->upload(source.planeBytes(0), source.bytesPerRow(0)); !done) return gpuFailure(done.error());
  return std::move(*texture);
}

}  // namespace

// Both divisions round up so that a partial word or group still gets an invocation. A 'v210' row
// of 5120 bytes is 1280 words and so 320 groups, enough for 1920 pixels; a '2vuy' row of 3840
// bytes gives 960 words, one invocation each.
PackGrid packGrid(PackFormat format, std::size_t rowBytes, std::uint32_t height) {
  const auto words = static_cast<std::uint32_t>((rowBytes + 3) / 4);
  return {format == PackFormat::v210 ? (words + 3) / 4 : words, height};
}

// The two plain programs are required, and compile() fails without them. An empty optional is a
// normal state that sends its operation to fallback(). The members own GL objects, so they are
// filled and released on the worker.
struct GlConverterBackend::Kernels {
  gpu::GpuProgram rgb10;
  gpu::GpuProgram rgb8;
  std::optional<gpu::GpuProgram> r12b, v210, uyvy, r210, pattern, rp219;
  // The rows of the last pack; grows to the largest frame, never shrinks.
  std::optional<gpu::GpuBuffer> packBuffer;

  // Compiles the kernels in the converter's order, with its texts; false
  // when a required one is missing or fails.
  std::expected<void, gpu::GpuError> compile(const gpu::ShaderLibrary& library) {
    const auto& log = gpuConverterLogger();
    struct Required {
      gpu::GpuProgram* program;
      const char* name;
      const char* label;
    };
    // Stops at the first failure. A program compiled before it stays in this object, which
    // create() then clears on the worker.
    for (const Required& kernel :
         {Required{&rgb10, "decklink_rgb10_to_yuv444", "RGB10"}, Required{&rgb8, "decklink_rgb8_to_yuv444", "RGB8"}}) {
      auto compiled = compileKernel(library, kernel.name);
      if (!compiled) {
        if (isMissing(compiled.error())) {
          log->error("[QELMetalConverter] ERROR: Shader function '{}' not found", kernel.name);
        } else {
          log->error("[QELMetalConverter] ERROR: Failed to create {} pipeline: {}", kernel.label,
                     compiled.error().message());
        }
        return gpuFailure(compiled.error());
      }
      *kernel.program = std::move(*compiled);
    }
    struct Optional {
      std::optional<gpu::GpuProgram>* program;
      const char* name;
      const char* missing;  // null: no warning
      const char* failed;   // with the error
    };
    // The r210 entry has no text for a missing file, so its absence is not logged here; it shows
    // only when a pack first asks for the fallback.
    const std::array<Optional, 6> optional{{
        {&r12b, "decklink_r12b_to_yuv444",
         "[QELMetalConverter] WARNING: R12B shader not found (12-bit RGB will fall back to card downconversion)",
         "[QELMetalConverter] WARNING: Failed to create R12B pipeline: {} (12-bit RGB will fall back to card "
         "downconversion)"},
        {&v210, "yuv_biplanar_pack_v210", "[QELMetalConverter] WARNING: 'yuv_biplanar_pack_v210' shader not found",
         "[QELMetalConverter] WARNING: Failed to create v210 pack pipeline: {}"},
        {&uyvy, "yuv_biplanar_pack_uyvy", "[QELMetalConverter] WARNING: 'yuv_biplanar_pack_uyvy' shader not found",
         "[QELMetalConverter] WARNING: Failed to create UYVY pack pipeline: {}"},
        {&r210, "yuv_biplanar_pack_r210", nullptr,
         "[QELMetalConverter] WARNING: Failed to create r210 pack pipeline: {}"},
        {&pattern, "generate_test_pattern", "[QELMetalConverter] WARNING: 'generate_test_pattern' shader not found",
         "[QELMetalConverter] WARNING: Failed to create test-pattern pipeline: {}"},
        {&rp219, "generate_rp219", "[QELMetalConverter] WARNING: 'generate_rp219' shader not found",
         "[QELMetalConverter] WARNING: Failed to create RP219 pipeline: {}"},
    }};
    for (const Optional& kernel : optional) {
      auto compiled = compileKernel(library, kernel.name);
      // No outcome in this loop fails compile(): an optional kernel that is absent or broken just
      // leaves its program empty.
      if (compiled) {
        kernel.program->emplace(std::move(*compiled));
      } else if (!isMissing(compiled.error())) {
        // The format text is picked at run time, so fmt cannot check it while compiling. Each
        // failed text must keep exactly one placeholder for the error message.
        log->warn(fmt::runtime(kernel.failed), compiled.error().message());
      } else if (kernel.missing != nullptr) {
        log->warn(kernel.missing);
      }
    }
    return {};
  }
};

std::expected<std::unique_ptr<GlConverterBackend>, gpu::GpuError> GlConverterBackend::create(const Options& options) {
  const auto& log = gpuConverterLogger();
  // The worker comes first because its context is needed both to read the renderer's name and to
  // compile.
  auto queue = gpu::GpuCommandQueue::createWorker(kWorkerLabel, options.shareWith);
  if (!queue) {
    log->error("[QELMetalConverter] ERROR: Metal device not available");
    log->debug("[QELMetalConverter] {}", queue.error().message());
    return gpuFailure(queue.error());
  }
  const std::string renderer = (*queue)->context().renderer();
  // Refusing here, before the shader folder is even looked up, costs no more than making the
  // context. It is logged as information, not as an error.
  if (options.refuseSoftwareRenderer && isSoftwareRenderer(renderer)) {
    log->info("[QELMetalConverter] {} is a software renderer: the CPU packs faster", renderer);
    return gpuFailure(gpu::GpuError{gpu::GpuErrorKind::unsupported, "software renderer " + renderer});
  }
  // The first branch names the expected type in full so that both branches of the choice have the
  // same type.
  auto library = options.shadersDirectory ? std::expected<gpu::ShaderLibrary, gpu::GpuError>(*options.shadersDirectory)
                                          : gpu::ShaderLibrary::locate();
  // Without this check, a folder lacking its decklink part would be reported as a missing first
  // kernel, not as missing resources.
  if (library && !std::filesystem::is_directory(library->directory() / kShaderFolder)) {
    library = gpuFailure(
        gpu::GpuError{gpu::GpuErrorKind::resourcesNotFound, (library->directory() / kShaderFolder).string()});
  }
  if (!library) {
    log->error("[QELMetalConverter] ERROR: Failed to load Metal shader library: {}", library.error().message());
    return gpuFailure(library.error());
  }
  auto kernels = std::make_unique<Kernels>();
  // The struct is allocated on the calling thread, but compiling needs the context, so it runs on
  // the worker; sync returns once it is done.
  auto compiled = (*queue)->sync([&] { return kernels->compile(*library); });
  // Programs compiled before the failure are GL objects, so they are released on the worker while
  // the queue still exists.
  if (!compiled) {
    (*queue)->sync([&] { kernels.reset(); });
    return gpuFailure(compiled.error());
  }
  log->info("[QELMetalConverter] Compiled shaders from {}", (library->directory() / kShaderFolder).string());
  // The constructor is private, so std::make_unique cannot reach it.
  auto backend = std::unique_ptr<GlConverterBackend>(new GlConverterBackend(std::move(*queue), std::move(kernels)));
  backend->renderer_ = renderer;
  return backend;
}

GlConverterBackend::GlConverterBackend(std::shared_ptr<gpu::GpuCommandQueue> queue, std::unique_ptr<Kernels> kernels)
    : queue_(std::move(queue)), kernels_(std::move(kernels)) {}

// The sync call waits, so the programs and the pack buffer are gone before the members, queue_
// among them, are destroyed.
GlConverterBackend::~GlConverterBackend() {
  // GL objects go on the worker, where their context is current.
  queue_->sync([this] { kernels_.reset(); });
}

const std::string& GlConverterBackend::renderer() const { return renderer_; }

// Looks for the names anywhere in the text, because drivers add details around them, as in
// "llvmpipe (LLVM ...)". The match is case-sensitive.
bool GlConverterBackend::isSoftwareRenderer(std::string_view renderer) {
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast"}) {
    if (renderer.find(name) != std::string_view::npos) return true;
  }
  return false;
}

std::string GlConverterBackend::deviceDescription() const { return renderer_; }

// The flags are filled by position, so their order must follow ConverterKernels; a swap would
// still compile. That struct has no r210 field, so an empty r210 program is not reported here.
ConverterKernels GlConverterBackend::kernels() const {
  return {kernels_->r12b.has_value(), kernels_->v210.has_value(), kernels_->uyvy.has_value(),
          kernels_->pattern.has_value(), kernels_->rp219.has_value()};
}

// call_once gives concurrent callers one and the same CPU back end, which lives as long as this
// object. The lock covers the set of logged names and the warning, but not the work the caller
// then does on the returned back end.
CpuConverterBackend& GlConverterBackend::fallback(std::string_view kernel) {
  std::call_once(fallbackOnce_, [this] { fallback_ = std::make_unique<CpuConverterBackend>(); });
  std::lock_guard lock(fallbackLogMutex_);
  // emplace reports an insertion only for a new name, so a second frame with the same missing
  // kernel logs nothing.
  if (fallbackLogged_.emplace(kernel).second) {
    gpuConverterLogger()->warn("[QELMetalConverter] WARNING: no '{}' kernel: that work runs on the CPU", kernel);
  }
  return *fallback_;
}

std::expected<void, gpu::GpuError> GlConverterBackend::injectedFailure() {
  int left = injectedFailures_.load();
  while (left > 0) {
    // A failed exchange reloads the count, and the loop tries again while it is above zero. A
    // plain decrement could take the count below zero when threads race. With a count of 2, two
    // calls fail and the third passes.
    if (injectedFailures_.compare_exchange_weak(left, left - 1)) {
      return gpuFailure(gpu::GpuError{gpu::GpuErrorKind::glError, "dispatch failed (injected)"});
    }
  }
  return {};
}

// Blocks until the command buffer has finished, which is what lets the work capture the caller's
// arguments and locals by reference. Error details go to the debug log; the caller learns only
// true or false.
bool GlConverterBackend::runCommands(const std::function<GpuResult()>& work) {
  auto commands = queue_->makeCommandBuffer();
  commands->addCommand(work);
  commands->commit();
  commands->waitUntilCompleted();
  if (commands->status() == gpu::GpuCommandBufferStatus::completed) return true;
  if (auto error = commands->error()) gpuConverterLogger()->debug("[QELMetalConverter] {}", error->message());
  return false;
}

bool GlConverterBackend::pack(PackFormat format, const PixelBuffer& source, const PackParams& params,
                              std::span<std::uint8_t> destination, std::size_t rowBytes) {
  std::optional<gpu::GpuProgram>& program =
      format == PackFormat::v210 ? kernels_->v210 : (format == PackFormat::uyvy ? kernels_->uyvy : kernels_->r210);
  if (!program) {
    // Indexed by the value of PackFormat, so the names must stay in the order v210, uyvy, r210.
    const char* names[] = {"yuv_biplanar_pack_v210", "yuv_biplanar_pack_uyvy", "yuv_biplanar_pack_r210"};
    return fallback(names[static_cast<int>(format)]).pack(format, source, params, destination, rowBytes);
  }
  // Widened before the multiplications below, so that the byte counts are worked out in
  // std::size_t and not in 32 bits.
  const std::size_t height = params.height;
  if (rowBytes * height > destination.size()) return false;
  const PackGrid grid = packGrid(format, rowBytes, params.height);
  // The kernel writes whole 32-bit words, so a row in the storage buffer is rounded up to four
  // bytes: 10 bytes take 12, while 5120 stay 5120.
  const std::size_t storageRowBytes = (rowBytes + 3) / 4 * 4;
  const PackColour colour = packColour(params);
  // Tells the kernel how many pixels share a chroma sample in each direction: {2, 2} for a 4:2:0
  // source, {2, 1} for 4:2:2. The source must have a second plane.
  const auto& chromaPlane = source.formatInfo().planes[1];
  const std::array<std::int32_t, 2> divisor{chromaPlane.widthDivisor, chromaPlane.heightDivisor};

  return runCommands([&]() -> GpuResult {
    auto luma = gpu::uploadPlane(source, 0);
    if (!luma) return gpuFailure(luma.error());
    auto chroma = gpu::uploadPlane(source, 1);
    if (!chroma) return gpuFailure(chroma.error());
    std::optional<gpu::GpuBuffer>& rows = kernels_->packBuffer;
    // A buffer that is already large enough is reused. It may still hold rows of an earlier,
    // larger frame, but the read below covers only this frame's rows.
    if (!rows || rows->size() < storageRowBytes * height) {
      // Released first so that the old and new buffers do not exist together. If the allocation
      // fails, the member stays empty and the next pack tries again.
      rows.reset();
      auto made = gpu::GpuBuffer::create(storageRowBytes * height, gpu::GpuBufferUsage::gpuWrites);
      if (!made) {
        gpuConverterLogger()->error("[QELMetalConverter] ERROR: pack failed to allocate {}-byte buffer",
                                    storageRowBytes * height);
        return gpuFailure(made.error());
      }
      rows = std::move(*made);
    }
    auto paramsBlock = storageBlock(params);
    if (!paramsBlock) return gpuFailure(paramsBlock.error());
    auto colourBlock = storageBlock(colour);
    if (!colourBlock) return gpuFailure(colourBlock.error());

    program->use();
    // The stride inside the storage buffer, which can differ from the destination's: rows of 10
    // bytes are 3 words apart here.
    program->setUniform("storageWordsPerRow", static_cast<std::uint32_t>(storageRowBytes / 4));
    program->setUniform("chromaDivisor", divisor);
    luma->bindSampler(0);
    chroma->bindSampler(1);
    rows->bindStorage(0);
    paramsBlock->bindStorage(1);
    colourBlock->bindStorage(2);
    // Placed after the uploads and bindings and just before the dispatch, so an injected failure
    // leaves by the same path as a real one.
    if (auto injected = injectedFailure(); !injected) return injected;
    if (auto done = gpu::dispatchComputeCovering(*program, grid.width, grid.height); !done) return done;

    // The one copy of the rows: straight when the row is whole words, else
    // row by row past each row's padding.
    if (storageRowBytes == rowBytes) {
      // The destination may be larger than the frame; bytes past the last row are left alone.
      return rows->read(std::as_writable_bytes(destination.first(rowBytes * height)));
    }
    for (std::size_t y = 0; y < height; ++y) {
      auto row = std::as_writable_bytes(destination.subspan(y * rowBytes, rowBytes));
      // Source and destination advance by different strides: with 10-byte rows, row 2 is read from
      // byte 24 and written at byte 20. A failure part-way leaves the earlier rows already
      // written.
      if (auto done = rows->read(row, y * storageRowBytes); !done) return done;
    }
    return {};
  });
}

bool GlConverterBackend::generatePattern(const TestPatternParams& params, PixelBuffer& output) {
  // Pattern code 9 has a program of its own; the other codes share one, which picks the drawing
  // from the parameter block.
  const bool rp219 = params.pattern == 9;
  const std::optional<gpu::GpuProgram>& program = rp219 ? kernels_->rp219 : kernels_->pattern;
  if (!program) return fallback(rp219 ? "generate_rp219" : "generate_test_pattern").generatePattern(params, output);
  return runCommands([&]() -> GpuResult {
    auto images = OutputImages::make(output);
    if (!images) return gpuFailure(images.error());
    auto paramsBlock = storageBlock(params);
    if (!paramsBlock) return gpuFailure(paramsBlock.error());
    program->use();
    paramsBlock->bindStorage(0);
    images->bind(0, 1);
    if (auto injected = injectedFailure(); !injected) return injected;
    // The dispatch takes its size from the parameters but the images take theirs from the output,
    // so the two must agree or part of the picture is not drawn.
    if (auto done = gpu::dispatchComputeCovering(*program, params.width, params.height); !done) return done;
    return images->readInto(output);
  });
}

namespace {

// The RGB kernels' common body: source texture 0, images 1 and 2, the two
// flags in storage blocks 0 and 1.
template <class Inject>
GpuResult convertRGB(const gpu::GpuProgram& program, const PixelBuffer& source, PixelBuffer& output, bool useHDR,
                     bool fullRange, Inject injectedFailure) {
  auto texture = uploadRawPixels(source);
  if (!texture) return gpuFailure(texture.error());
  auto images = OutputImages::make(output);
  if (!images) return gpuFailure(images.error());
  auto hdr = flagBlock(useHDR);
  auto full = flagBlock(fullRange);
  // Both flags are made before either is checked; when both fail, the first one's error is
  // returned.
  if (!hdr || !full) return gpuFailure(hdr ? full.error() : hdr.error());
  program.use();
  texture->bindSampler(0);
  images->bind(1, 2);
  hdr->bindStorage(0);
  full->bindStorage(1);
  // The check comes in as a callable because injectedFailure() is a private member that this free
  // function cannot call.
  if (auto injected = injectedFailure(); !injected) return injected;
  // The grid follows the output's size, so the source must have the same width and height.
  if (auto done = gpu::dispatchComputeCovering(program, static_cast<std::uint32_t>(output.width()),
                                               static_cast<std::uint32_t>(output.height()));
      !done) {
    return done;
  }
  return images->readInto(output);
}

}  // namespace

// This program is required by create(), so there is no CPU path here as there is for the optional
// ones.
bool GlConverterBackend::rgb10ToYUV444(const PixelBuffer& source, PixelBuffer& output, bool useHDR, bool fullRange) {
  return runCommands([&] {
    return convertRGB(kernels_->rgb10, source, output, useHDR, fullRange, [this] { return injectedFailure(); });
  });
}

bool GlConverterBackend::rgb8ToYUV444(const PixelBuffer& source, PixelBuffer& output, bool useHDR, bool fullRange) {
  return runCommands([&] {
    return convertRGB(kernels_->rgb8, source, output, useHDR, fullRange, [this] { return injectedFailure(); });
  });
}

bool GlConverterBackend::r12bToYUV444(std::span<const std::uint8_t> source, const R12BParams& params,
                                      PixelBuffer& output, bool useHDR, bool fullRange) {
  if (!kernels_->r12b)
    return fallback("decklink_r12b_to_yuv444").r12bToYUV444(source, params, output, useHDR, fullRange);
  return runCommands([&]() -> GpuResult {
    // Storage blocks read whole words: the bytes go in zero-padded.
    std::vector<std::uint32_t> words((source.size() + 3) / 4 + 1, 0);
    // The buffer has one word more than the rounded-up source: 10 bytes go into 4 words with the
    // last 6 bytes zero. An empty source still gives one word, so the buffer never has size zero.
    std::memcpy(words.data(), source.data(), source.size());
    auto rows = gpu::GpuBuffer::createWith(words);
    if (!rows) return gpuFailure(rows.error());
    auto images = OutputImages::make(output);
    if (!images) return gpuFailure(images.error());
    auto paramsBlock = storageBlock(params);
    auto hdr = flagBlock(useHDR);
    auto full = flagBlock(fullRange);
    if (!paramsBlock || !hdr || !full) return gpuFailure(gpu::GpuError{gpu::GpuErrorKind::glError, "parameter blocks"});
    kernels_->r12b->use();
    // The source rows take storage block 0 here, which moves the flags to blocks 2 and 3, unlike
    // in convertRGB.
    rows->bindStorage(0);
    paramsBlock->bindStorage(1);
    hdr->bindStorage(2);
    full->bindStorage(3);
    images->bind(0, 1);
    if (auto injected = injectedFailure(); !injected) return injected;
    // The grid is half the width, rounded up so that an odd last pixel is covered: 1920 gives 960
    // and 1921 gives 961.
    if (auto done = gpu::dispatchComputeCovering(*kernels_->r12b, (params.width + 1) / 2, params.height); !done) {
      return done;
    }
    return images->readInto(output);
  });
}

}  // namespace qel::capture
