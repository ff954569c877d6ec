#include "platform/image/gpu_image_renderer.hpp"

#include <cmath>
#include <utility>

#include "platform/gpu/glsl_layout.hpp"
#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_pixel_planes.hpp"
#include "platform/image/cpu_image_renderer.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::platform::image {

using gpu::GpuError;
using gpu::GpuErrorKind;
using gpu::GpuTexture;
using gpu::GpuTextureFormat;

// The uniform block of image/image_pointwise.glsl.
struct GpuImagePointwiseParams {
  gpu::GlslVec4 rowR, rowG, rowB, rowA, bias, minimum, maximum;
  gpu::GlslVec4 match0, match1, match2;
  gpu::GlslVec4 decodeLuma, encodeLuma, toneLuma;
  std::uint32_t operation = 0, decodeKind = 0, encodeKind = 0, cubeSize = 0;
  std::uint32_t decodeCubeSize = 0, encodeCubeSize = 0, identity = 1, width = 0;
  std::uint32_t height = 0;
  float power = 1, decodeExponent = 1, encodeExponent = 1;
  float toneInputScale = 1, tonePeak = 1000, referenceWhite = float(kReferenceWhiteNits),
        hlgPeak = float(kHLGNominalPeakNits);
};
static_assert(offsetof(GpuImagePointwiseParams, maximum) == 96);
static_assert(offsetof(GpuImagePointwiseParams, match0) == 112);
static_assert(offsetof(GpuImagePointwiseParams, toneLuma) == 192);
static_assert(offsetof(GpuImagePointwiseParams, operation) == 208);
static_assert(offsetof(GpuImagePointwiseParams, decodeCubeSize) == 224);
static_assert(offsetof(GpuImagePointwiseParams, height) == 240);
static_assert(offsetof(GpuImagePointwiseParams, toneInputScale) == 256);
static_assert(sizeof(GpuImagePointwiseParams) == 272);

// One node's result. Shared, so that a node several operations read (the
// two halves of a signed power) is evaluated once per command buffer, and a
// tag passes its input's texture on without a copy.
struct GpuImageRenderer::Slot {
  std::shared_ptr<GpuTexture> texture;
};

namespace {

constexpr std::uint32_t kOpMatrix = 0, kOpClamp = 1, kOpGamma = 2, kOpCube = 3, kOpMatch = 4, kOpToneMap = 5;

gpu::GlslVec4 gpuImageVec(const std::array<float, 4>& v) { return {v[0], v[1], v[2], v[3]}; }
gpu::GlslVec4 gpuImageVec(const std::array<float, 3>& v) { return {v[0], v[1], v[2], 0}; }
gpu::GlslVec4 gpuImageRow(const Matrix3& m, int row) {
  return {float(m[row][0]), float(m[row][1]), float(m[row][2]), 0};
}

std::expected<void, GpuError> gpuImageFailure(std::string detail) {
  return std::unexpected(GpuError{GpuErrorKind::invalidArgument, std::move(detail)});
}

std::expected<GpuTexture, GpuError> gpuImageTarget(int width, int height) {
  return GpuTexture::create(GpuTextureFormat::rgba32f, std::uint32_t(width), std::uint32_t(height));
}

// The decode and encode sides of a match in the pointwise block.
void gpuImageFillMatch(GpuImagePointwiseParams& p, const ColorMatch& match) {
  p.identity = match.identity ? 1 : 0;
  if (match.identity) return;
  p.decodeKind = std::uint32_t(match.decode.kind);
  p.encodeKind = std::uint32_t(match.encode.kind);
  p.decodeExponent = match.decode.exponent;
  p.encodeExponent = match.encode.exponent;
  p.decodeLuma = gpuImageVec(match.decode.luma);
  p.encodeLuma = gpuImageVec(match.encode.luma);
  p.match0 = gpuImageRow(match.matrix, 0);
  p.match1 = gpuImageRow(match.matrix, 1);
  p.match2 = gpuImageRow(match.matrix, 2);
}

}  // namespace

std::expected<std::shared_ptr<GpuImageRenderer>, GpuError> GpuImageRenderer::create(
    std::shared_ptr<gpu::GpuCommandQueue> queue) {
  auto library = gpu::ShaderLibrary::locate();
  if (!library) return std::unexpected(library.error());
  return std::make_shared<GpuImageRenderer>(Token{}, std::move(queue), std::move(*library));
}

GpuImageRenderer::GpuImageRenderer(Token, std::shared_ptr<gpu::GpuCommandQueue> queue, gpu::ShaderLibrary library)
    : queue_(std::move(queue)), library_(std::move(library)) {}

GpuImageRenderer::~GpuImageRenderer() {
  if (programs_.empty() && cubes_.empty()) return;
  struct GlObjects {
    std::map<std::string, gpu::GpuProgram> programs;
    std::map<const void*, CachedCube> cubes;
  };
  queue_->releaseOnContext(std::make_shared<const GlObjects>(GlObjects{std::move(programs_), std::move(cubes_)}));
}

std::expected<gpu::GpuProgram*, GpuError> GpuImageRenderer::program(const std::string& key) {
  if (auto found = programs_.find(key); found != programs_.end()) return &found->second;
  auto compiled = library_.compileCompute(key);
  if (!compiled) return std::unexpected(compiled.error());
  return &programs_.emplace(key, std::move(*compiled)).first->second;
}

std::expected<gpu::GpuProgram*, GpuError> GpuImageRenderer::pointwiseProgram(const ToneCurve* curve) {
  const std::string path = curve ? curve->glslPath : std::string();
  const std::string function = curve ? curve->glslFunction : std::string();
  const std::string key = "pointwise:" + path + ":" + function;
  if (auto found = programs_.find(key); found != programs_.end()) return &found->second;
  // The tone curve is the caller's GLSL file; without one a pass-through
  // stands in (the tone map operation then cannot occur).
  std::string text = "#version 430 core\n";
  if (!path.empty() && !function.empty()) {
    text += "#include \"" + path + "\"\n#define QEL_TONE_CURVE " + function + "\n";
  } else {
    text +=
        "float qelImageNoToneCurve(float nits, float peak) { return nits; }\n"
        "#define QEL_TONE_CURVE qelImageNoToneCurve\n";
  }
  text += "#include \"image/image_pointwise.glsl\"\n";
  auto source = library_.expand(text, "image pointwise kernel");
  if (!source) return std::unexpected(source.error());
  auto compiled = gpu::GpuProgram::compileCompute(*source);
  if (!compiled) return std::unexpected(compiled.error());
  return &programs_.emplace(key, std::move(*compiled)).first->second;
}

std::expected<const gpu::GpuTexture3D*, GpuError> GpuImageRenderer::cubeTexture(const ColorCubeTable& cube) {
  if (!cube.isValid()) return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "colour cube"});
  if (auto found = cubes_.find(cube.data.get()); found != cubes_.end()) return &found->second.texture;
  auto texture = gpu::GpuTexture3D::create(std::uint32_t(cube.size));
  if (!texture) return std::unexpected(texture.error());
  if (auto uploaded = texture->upload(*cube.data); !uploaded) return std::unexpected(uploaded.error());
  constexpr std::size_t kCachedCubes = 4;
  if (cubes_.size() >= kCachedCubes) cubes_.erase(cubes_.begin());
  return &cubes_.emplace(cube.data.get(), CachedCube{cube.data, std::move(*texture)}).first->second.texture;
}

std::shared_ptr<GpuImageRenderer::Slot> GpuImageRenderer::encodeNode(const std::shared_ptr<const ImageNode>& node,
                                                                     gpu::GpuCommandBuffer& commandBuffer,
                                                                     EncodedNodes& encoded) {
  if (auto found = encoded.find(node.get()); found != encoded.end()) return found->second;
  auto out = std::make_shared<Slot>();
  encoded.emplace(node.get(), out);
  auto self = shared_from_this();

  if (node->input == nullptr) {
    commandBuffer.addCommand([self, node, out]() -> std::expected<void, GpuError> {
      if (const auto* pixels = std::get_if<op::SourcePixels>(&node->operation)) {
        auto texture = gpuImageTarget(node->width, node->height);
        if (!texture) return std::unexpected(texture.error());
        if (auto done = texture->upload(pixels->pixels->samples()); !done) return done;
        out->texture = std::make_shared<GpuTexture>(std::move(*texture));
        return {};
      }
      const PixelBuffer& buffer = *std::get<op::SourceBuffer>(node->operation).buffer;
      const PixelFormatInfo& info = buffer.formatInfo();
      if (!gpu::planeTextureFormat(buffer.pixelFormat(), 0)) {
        // RGB layouts the substrate does not upload: decoded here instead.
        auto decoded = CpuImageRenderer::render(*node);
        if (!decoded) return gpuImageFailure("pixel buffer source");
        auto texture = gpuImageTarget(node->width, node->height);
        if (!texture) return std::unexpected(texture.error());
        if (auto done = texture->upload(decoded->samples()); !done) return done;
        out->texture = std::make_shared<GpuTexture>(std::move(*texture));
        return {};
      }
      auto luma = gpu::uploadPlane(buffer, 0);
      if (!luma) return std::unexpected(luma.error());
      std::optional<GpuTexture> chroma;
      if (!info.isRGB) {
        auto plane = gpu::uploadPlane(buffer, 1);
        if (!plane) return std::unexpected(plane.error());
        chroma = std::move(*plane);
      }
      auto kernel = self->program("image/image_source.comp");
      if (!kernel) return std::unexpected(kernel.error());
      auto target = gpuImageTarget(node->width, node->height);
      if (!target) return std::unexpected(target.error());
      gpu::GpuProgram& program = **kernel;
      const auto matrix = buffer.attachments().text(kCVImageBufferYCbCrMatrixKey);
      std::array<float, 2> weights{0.2126f, 0.0722f};
      if (matrix == kCVImageBufferYCbCrMatrix_ITU_R_601_4) weights = {0.299f, 0.114f};
      if (matrix == kCVImageBufferYCbCrMatrix_ITU_R_2020) weights = {0.2627f, 0.0593f};
      program.setUniform("outputSize", std::array<std::int32_t, 2>{node->width, node->height});
      program.setUniform("rgb", std::int32_t(info.isRGB ? 1 : 0));
      if (!info.isRGB) {
        program.setUniform("chromaSize", std::array<std::int32_t, 2>{buffer.planeWidth(1), buffer.planeHeight(1)});
        program.setUniform("divisors",
                           std::array<std::int32_t, 2>{info.planes[1].widthDivisor, info.planes[1].heightDivisor});
        program.setUniform("depth", std::int32_t(info.bitDepth));
        program.setUniform("fullRange", std::int32_t(info.isFullRange ? 1 : 0));
        program.setUniform("weights", weights);
      }
      program.use();
      luma->bindSampler(0);
      (chroma ? *chroma : *luma).bindSampler(1);
      target->bindImage(0, gpu::GpuImageAccess::writeOnly);
      if (auto done = gpu::dispatchComputeCovering(program, std::uint32_t(node->width), std::uint32_t(node->height));
          !done) {
        return done;
      }
      out->texture = std::make_shared<GpuTexture>(std::move(*target));
      return {};
    });
    return out;
  }

  const auto input = encodeNode(node->input, commandBuffer, encoded);
  std::shared_ptr<Slot> background;
  if (node->background) background = encodeNode(node->background, commandBuffer, encoded);

  commandBuffer.addCommand([self, node, input, background, out]() -> std::expected<void, GpuError> {
    if (!input->texture) return gpuImageFailure("missing input");
    const GpuTexture& in = *input->texture;
    if (std::holds_alternative<op::Tag>(node->operation)) {
      out->texture = input->texture;
      return {};
    }
    auto target = gpuImageTarget(node->width, node->height);
    if (!target) return std::unexpected(target.error());

    if (const auto* resample = std::get_if<op::Resample>(&node->operation)) {
      auto kernel = self->program("image/image_resample.comp");
      if (!kernel) return std::unexpected(kernel.error());
      gpu::GpuProgram& program = **kernel;
      // Horizontal into width × input height, then vertical.
      auto wide = gpuImageTarget(node->width, int(in.height()));
      if (!wide) return std::unexpected(wide.error());
      const auto pass = [&](const GpuTexture& from, GpuTexture& to, const ResampleAxis& axis, bool vertical) {
        program.setUniform("outputSize",
                           std::array<std::int32_t, 2>{std::int32_t(to.width()), std::int32_t(to.height())});
        program.setUniform("inputSize",
                           std::array<std::int32_t, 2>{std::int32_t(from.width()), std::int32_t(from.height())});
        program.setUniform("vertical", std::int32_t(vertical ? 1 : 0));
        program.setUniform("nearest", std::int32_t(resample->filter == ImageFilter::nearest ? 1 : 0));
        program.setUniform("origin", float(axis.origin));
        program.setUniform("stepSize", float(axis.step));
        program.use();
        from.bindSampler(0);
        to.bindImage(0, gpu::GpuImageAccess::writeOnly);
        return gpu::dispatchComputeCovering(program, to.width(), to.height());
      };
      if (auto done = pass(in, *wide, resample->x, false); !done) return done;
      if (auto done = pass(*wide, *target, resample->y, true); !done) return done;
      out->texture = std::make_shared<GpuTexture>(std::move(*target));
      return {};
    }

    if (const auto* mix = std::get_if<op::Mix>(&node->operation)) {
      if (!background || !background->texture) return gpuImageFailure("missing background");
      auto kernel = self->program("image/image_mix.comp");
      if (!kernel) return std::unexpected(kernel.error());
      gpu::GpuProgram& program = **kernel;
      const GpuTexture& back = *background->texture;
      program.setUniform("amount", mix->amount);
      program.setUniform("outputSize", std::array<std::int32_t, 2>{node->width, node->height});
      program.setUniform("backgroundSize",
                         std::array<std::int32_t, 2>{std::int32_t(back.width()), std::int32_t(back.height())});
      program.use();
      in.bindSampler(0);
      back.bindSampler(3);
      target->bindImage(0, gpu::GpuImageAccess::writeOnly);
      if (auto done = gpu::dispatchComputeCovering(program, std::uint32_t(node->width), std::uint32_t(node->height));
          !done) {
        return done;
      }
      out->texture = std::make_shared<GpuTexture>(std::move(*target));
      return {};
    }

    GpuImagePointwiseParams p;
    p.width = std::uint32_t(node->width);
    p.height = std::uint32_t(node->height);
    const ToneCurve* curve = nullptr;
    const ColorCubeTable* cube = nullptr;
    const ColorCubeTable* encodeCube = nullptr;
    const auto matchCubes = [&](const ColorMatch& match) {
      if (match.decode.cube) {
        cube = &*match.decode.cube;
        p.decodeCubeSize = std::uint32_t(match.decode.cube->size);
      }
      if (match.encode.cube) {
        encodeCube = &*match.encode.cube;
        p.encodeCubeSize = std::uint32_t(match.encode.cube->size);
      }
    };
    if (const auto* m = std::get_if<op::Matrix>(&node->operation)) {
      p.operation = kOpMatrix;
      p.rowR = gpuImageVec(m->matrix.r);
      p.rowG = gpuImageVec(m->matrix.g);
      p.rowB = gpuImageVec(m->matrix.b);
      p.rowA = gpuImageVec(m->matrix.a);
      p.bias = gpuImageVec(m->matrix.bias);
    } else if (const auto* c = std::get_if<op::Clamp>(&node->operation)) {
      p.operation = kOpClamp;
      p.minimum = gpuImageVec(c->minimum);
      p.maximum = gpuImageVec(c->maximum);
    } else if (const auto* g = std::get_if<op::Gamma>(&node->operation)) {
      p.operation = kOpGamma;
      p.power = g->power;
    } else if (const auto* k = std::get_if<op::Cube>(&node->operation)) {
      p.operation = kOpCube;
      p.cubeSize = std::uint32_t(k->cube.size);
      cube = &k->cube;
    } else if (const auto* match = std::get_if<op::Match>(&node->operation)) {
      p.operation = kOpMatch;
      gpuImageFillMatch(p, match->match);
      matchCubes(match->match);
    } else if (const auto* tone = std::get_if<op::ToneMap>(&node->operation)) {
      p.operation = kOpToneMap;
      gpuImageFillMatch(p, tone->toLinear);
      matchCubes(tone->toLinear);
      p.toneLuma = gpuImageVec(tone->luma);
      p.toneInputScale = tone->inputScale;
      p.tonePeak = tone->sourcePeakNits;
      curve = tone->curve.get();
    } else {
      return gpuImageFailure("unknown operation");
    }

    auto kernel = self->pointwiseProgram(curve);
    if (!kernel) return std::unexpected(kernel.error());
    auto parameters = gpu::GpuBuffer::createWith(std::span{&p, 1});
    if (!parameters) return std::unexpected(parameters.error());
    (*kernel)->use();
    parameters->bindUniform(0);
    in.bindSampler(0);
    if (cube) {
      auto texture = self->cubeTexture(*cube);
      if (!texture) return std::unexpected(texture.error());
      (*texture)->bindSampler(1);
    }
    if (encodeCube) {
      auto texture = self->cubeTexture(*encodeCube);
      if (!texture) return std::unexpected(texture.error());
      (*texture)->bindSampler(2);
    }
    target->bindImage(0, gpu::GpuImageAccess::writeOnly);
    if (auto done = gpu::dispatchComputeCovering(**kernel, p.width, p.height); !done) return done;
    out->texture = std::make_shared<GpuTexture>(std::move(*target));
    return {};
  });
  return out;
}

void GpuImageRenderer::encodeInto(const Image& image, gpu::GpuCommandBuffer& commandBuffer,
                                  std::function<std::expected<void, GpuError>(const GpuTexture&)> use) {
  EncodedNodes encoded;
  const auto result = encodeNode(image.node(), commandBuffer, encoded);
  commandBuffer.addCommand([result, use = std::move(use)]() -> std::expected<void, GpuError> {
    if (!result->texture) return gpuImageFailure("missing result");
    return use(*result->texture);
  });
}

std::expected<FloatImage, GpuError> GpuImageRenderer::render(const Image& image) {
  auto pixels = FloatImage::create(image.width(), image.height(), image.colorSpace());
  if (!pixels) return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "image size"});
  auto readBack = std::make_shared<std::vector<float>>();
  auto commandBuffer = queue_->makeCommandBuffer();
  encodeInto(image, *commandBuffer, [readBack](const GpuTexture& texture) -> std::expected<void, GpuError> {
    auto values = texture.readAs<float>();
    if (!values) return std::unexpected(values.error());
    *readBack = std::move(*values);
    return {};
  });
  commandBuffer->commit();
  commandBuffer->waitUntilCompleted();
  if (commandBuffer->status() != gpu::GpuCommandBufferStatus::completed) {
    return std::unexpected(commandBuffer->error().value_or(GpuError{GpuErrorKind::glError, "GPU execution"}));
  }
  if (readBack->size() != pixels->samples().size()) {
    return std::unexpected(GpuError{GpuErrorKind::glError, "read-back size"});
  }
  std::ranges::copy(*readBack, pixels->samples().begin());
  return std::move(*pixels);
}

std::expected<void, GpuError> GpuImageRenderer::renderToPixelBuffer(const Image& image, PixelBuffer& buffer,
                                                                    const ColorSpace& outputSpace) {
  const auto matched = image.matchingColorSpace(outputSpace);
  if (!matched) return gpuImageFailure("colour match");
  auto pixels = render(*matched);
  if (!pixels) return std::unexpected(pixels.error());
  if (!storeInPixelBuffer(*pixels, buffer)) return gpuImageFailure("output buffer format or size");
  return {};
}

std::expected<Rgba8Image, GpuError> GpuImageRenderer::renderToRgba8(const Image& image) {
  const auto matched = image.matchingColorSpace(ColorSpace::sRGB());
  if (!matched) return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "colour match"});
  auto pixels = render(*matched);
  if (!pixels) return std::unexpected(pixels.error());
  auto picture = storeAsRgba8(*pixels);
  if (!picture) return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "image size"});
  return std::move(*picture);
}

}  // namespace qel::platform::image
