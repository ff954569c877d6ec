// The GPU evaluator of the image layer: each operation of an image's recipe
// runs as a GLSL compute pass (resources/shaders/image) into an RGBA32F
// texture, recorded into a command buffer of the layer's GPU substrate.
// The CPU evaluator (cpu_image_renderer.hpp) is the reference it is tested
// against; both share the output stage (quantisation, half floats).
//
// Sources: float pictures are uploaded as RGBA32F; pixel buffers whose
// planes the substrate uploads ('BGRA', 'RGhA', bi-planar Y'CbCr) are
// decoded by a kernel, other RGB formats on the CPU first. Colour cubes
// (LUTs and baked ICC tables) become RGBA32F 3D textures read texel by
// texel; the last few are kept, keyed by the identity of their samples.
//
// Threads: the GL work runs on the queue's context thread. With a worker
// queue, encode and render from any thread (render waits for the worker);
// with a calling-thread queue, from the thread that holds its context. No
// GL object leaves that thread: callers that draw with a result do so
// inside the closure encodeInto() hands it to.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_error.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/gpu/gpu_texture_3d.hpp"
#include "platform/gpu/shader_library.hpp"
#include "platform/image/float_image.hpp"
#include "platform/image/image.hpp"
#include "platform/media/rgba8_image.hpp"

namespace qel::platform::image {

class GpuImageRenderer : public std::enable_shared_from_this<GpuImageRenderer> {
 public:
  // Errors: those of ShaderLibrary::locate (programs are compiled on first
  // use, on the context thread; their errors fail that command buffer).
  static std::expected<std::shared_ptr<GpuImageRenderer>, gpu::GpuError> create(
      std::shared_ptr<gpu::GpuCommandQueue> queue);

  // Records the image's passes into `commandBuffer`, then a command that
  // hands the result (an RGBA32F texture of the image's size, values in its
  // colour space) to `use`. Nothing runs before the buffer is committed.
  void encodeInto(const Image& image, gpu::GpuCommandBuffer& commandBuffer,
                  std::function<std::expected<void, gpu::GpuError>(const gpu::GpuTexture&)> use);

  // Runs the image on a command buffer of its own, waits, and reads it back.
  std::expected<FloatImage, gpu::GpuError> render(const Image& image);
  // As the CPU evaluator's outputs, with the passes on the GPU.
  std::expected<void, gpu::GpuError> renderToPixelBuffer(const Image& image, PixelBuffer& buffer,
                                                         const ColorSpace& outputSpace);
  std::expected<Rgba8Image, gpu::GpuError> renderToRgba8(const Image& image);

  // Hands its programs and cubes to the queue's context thread to be freed.
  ~GpuImageRenderer();
  GpuImageRenderer(const GpuImageRenderer&) = delete;
  GpuImageRenderer& operator=(const GpuImageRenderer&) = delete;

  const std::shared_ptr<gpu::GpuCommandQueue>& queue() const { return queue_; }

  // Public for make_shared only.
  struct Token {};
  GpuImageRenderer(Token, std::shared_ptr<gpu::GpuCommandQueue> queue, gpu::ShaderLibrary library);

 private:
  struct Slot;
  struct Programs;

  // The slots of the nodes recorded so far for one command buffer (the
  // recipe's nodes outlive the recording: the image holds them).
  using EncodedNodes = std::map<const ImageNode*, std::shared_ptr<Slot>>;
  std::shared_ptr<Slot> encodeNode(const std::shared_ptr<const ImageNode>& node, gpu::GpuCommandBuffer& commandBuffer,
                                   EncodedNodes& encoded);

  // Context thread only.
  std::expected<gpu::GpuProgram*, gpu::GpuError> program(const std::string& key);
  std::expected<gpu::GpuProgram*, gpu::GpuError> pointwiseProgram(const ToneCurve* curve);
  std::expected<const gpu::GpuTexture3D*, gpu::GpuError> cubeTexture(const ColorCubeTable& cube);

  const std::shared_ptr<gpu::GpuCommandQueue> queue_;
  const gpu::ShaderLibrary library_;
  // Touched only by commands, which run one at a time on the context thread.
  std::map<std::string, gpu::GpuProgram> programs_;
  struct CachedCube {
    std::shared_ptr<const std::vector<float>> samples;  // keeps the identity from being reused
    gpu::GpuTexture3D texture;
  };
  std::map<const void*, CachedCube> cubes_;
};

}  // namespace qel::platform::image
