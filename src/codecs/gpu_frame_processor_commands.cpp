// The command-buffer forms of GpuFrameProcessor: transient textures and the
// separable reduction, encoded into a caller's command buffer.
#include "codecs/gpu_frame_processor.hpp"
#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/gpu_transient_textures.hpp"
#include "platform/gpu/shader_library.hpp"

namespace qel::codecs {

namespace gpu = platform::gpu;

namespace {

// Tags of the objects each command queue keeps for these forms: its reuse
// list of transient textures and its copy of the resampling program (GL
// objects belong to the queue's context).
// (Plain objects, so that each has an address of its own.)
char commandFormTransientTexturesTag;
char commandFormResampleProgramTag;

struct CommandFormResampleProgram {
  std::expected<gpu::GpuProgram, gpu::GpuError> program;
};

// Runs on the context's thread; a compile failure is kept, not retried.
std::expected<gpu::GpuProgram*, gpu::GpuError> commandFormResampleProgram(gpu::GpuCommandQueue& queue) {
  auto slot =
      std::static_pointer_cast<CommandFormResampleProgram>(queue.localObject(&commandFormResampleProgramTag, [] {
        auto library = gpu::ShaderLibrary::locate();
        if (!library)
          return std::make_shared<CommandFormResampleProgram>(
              CommandFormResampleProgram{std::unexpected(library.error())});
        return std::make_shared<CommandFormResampleProgram>(
            CommandFormResampleProgram{library->compileCompute("frame_conversion/resample.comp")});
      }));
  if (!slot->program) return std::unexpected(slot->program.error());
  return &*slot->program;
}

}  // namespace

std::optional<std::shared_ptr<gpu::GpuTextureLease>> GpuFrameProcessor::transientTexture(
    gpu::GpuTextureFormat format, int width, int height, gpu::GpuCommandBuffer& buffer) {
  if (width < 1 || height < 1) return std::nullopt;
  auto textures = std::static_pointer_cast<gpu::GpuTransientTextures>(
      buffer.queue().localObject(&commandFormTransientTexturesTag, [] { return gpu::GpuTransientTextures::create(); }));
  return textures->lease(format, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), buffer);
}

namespace {

std::expected<void, gpu::GpuError> commandFormResamplePass(gpu::GpuProgram& program, gpu::GpuTextureLease& input,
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
                               const std::shared_ptr<gpu::GpuTextureLease>& destination, const ResampleAxis& horizontal,
                               const ResampleAxis& vertical, gpu::GpuCommandBuffer& buffer) {
  if (!source || !destination || destination->format() != gpu::GpuTextureFormat::rgba32f) return false;
  auto across = transientTexture(gpu::GpuTextureFormat::rgba32f, static_cast<int>(destination->width()),
                                 static_cast<int>(source->height()), buffer);
  if (!across) return false;
  gpu::GpuCommandQueue* queue = &buffer.queue();  // alive while its buffers run
  buffer.addCommand(
      [queue, source, destination, across = *across, horizontal, vertical]() -> std::expected<void, gpu::GpuError> {
        auto program = commandFormResampleProgram(*queue);
        if (!program) return std::unexpected(program.error());
        if (auto done = commandFormResamplePass(**program, *source, *across, horizontal, false); !done) return done;
        return commandFormResamplePass(**program, *across, *destination, vertical, true);
      });
  return true;
}

}  // namespace qel::codecs
