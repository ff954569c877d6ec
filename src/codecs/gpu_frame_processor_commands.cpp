// The command-buffer forms of GpuFrameProcessor: transient textures and the
// separable reduction, encoded into a caller's command buffer.
#include <map>

#include "codecs/gpu_frame_processor.hpp"
#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/gpu_transient_textures.hpp"
#include "platform/gpu/shader_library.hpp"

namespace qel::codecs {

namespace gpu = platform::gpu;

// Textures and programs belong to a context (and those sharing with it), so
// each context the processor encodes into gets its own reuse list and its
// own copy of the resampling program.
struct GpuFrameProcessor::CommandState {
  std::mutex mutex;
  // Guarded by mutex; keyed by the EGL context.
  std::map<const void*, std::shared_ptr<gpu::GpuTransientTextures>> textures;
  std::map<const void*, std::shared_ptr<gpu::GpuProgram>> resamplePrograms;

  std::shared_ptr<gpu::GpuTransientTextures> texturesFor(const void* context) {
    std::lock_guard lock(mutex);
    auto& entry = textures[context];
    if (!entry) entry = gpu::GpuTransientTextures::create();
    return entry;
  }

  // Runs on the context's thread.
  std::expected<std::shared_ptr<gpu::GpuProgram>, gpu::GpuError> resampleProgramFor(const void* context) {
    {
      std::lock_guard lock(mutex);
      if (auto found = resamplePrograms.find(context); found != resamplePrograms.end()) return found->second;
    }
    auto library = gpu::ShaderLibrary::locate();
    if (!library) return std::unexpected(library.error());
    auto program = library->compileCompute("frame_conversion/resample.comp");
    if (!program) return std::unexpected(program.error());
    auto shared = std::make_shared<gpu::GpuProgram>(std::move(*program));
    std::lock_guard lock(mutex);
    resamplePrograms[context] = shared;
    return shared;
  }
};

std::shared_ptr<GpuFrameProcessor::CommandState> GpuFrameProcessor::commandState() {
  std::lock_guard lock(commandMutex_);
  if (!commandState_) commandState_ = std::make_shared<CommandState>();
  return commandState_;
}

std::optional<std::shared_ptr<gpu::GpuTextureLease>> GpuFrameProcessor::transientTexture(
    gpu::GpuTextureFormat format, int width, int height, gpu::GpuCommandBuffer& buffer) {
  if (width < 1 || height < 1) return std::nullopt;
  auto textures = commandState()->texturesFor(buffer.queue().context().eglContext());
  return textures->lease(format, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), buffer);
}

namespace {

std::expected<void, gpu::GpuError> resamplePass(gpu::GpuProgram& program, gpu::GpuTextureLease& input,
                                                gpu::GpuTextureLease& output, const ResampleAxis& axis,
                                                bool vertical) {
  auto in = input.texture();
  if (!in) return std::unexpected(in.error());
  auto out = output.texture();
  if (!out) return std::unexpected(out.error());
  ResampleParams params{axis, vertical ? 1u : 0u, static_cast<std::uint32_t>(TexelKind::float32), output.width(),
                        output.height()};
  auto block = gpu::GpuBuffer::createWith(std::span{&params, 1});
  if (!block) return std::unexpected(block.error());
  block->bindStorage(0);
  (*in)->bindSampler(0);
  (*out)->bindImage(0, gpu::GpuImageAccess::writeOnly);
  return gpu::dispatchComputeCovering(program, output.width(), output.height());
}

}  // namespace

bool GpuFrameProcessor::reduce(const std::shared_ptr<gpu::GpuTextureLease>& source,
                               const std::shared_ptr<gpu::GpuTextureLease>& destination,
                               const ResampleAxis& horizontal, const ResampleAxis& vertical,
                               gpu::GpuCommandBuffer& buffer) {
  if (!source || !destination || destination->format() != gpu::GpuTextureFormat::rgba32f) return false;
  auto across = transientTexture(gpu::GpuTextureFormat::rgba32f, static_cast<int>(destination->width()),
                                 static_cast<int>(source->height()), buffer);
  if (!across) return false;
  auto state = commandState();
  const void* context = buffer.queue().context().eglContext();
  buffer.addCommand([state, context, source, destination, across = *across, horizontal,
                     vertical]() -> std::expected<void, gpu::GpuError> {
    auto program = state->resampleProgramFor(context);
    if (!program) return std::unexpected(program.error());
    if (auto done = resamplePass(**program, *source, *across, horizontal, false); !done) return done;
    return resamplePass(**program, *across, *destination, vertical, true);
  });
  return true;
}

}  // namespace qel::codecs
