/*
 * Evaluates a GLSL function over many values by writing a compute shader around it and dispatching
 * that once. evaluateGlslFunctionWords checks its input, makes the context current, compiles the
 * text built by evaluatorKernel, fills one storage buffer with the argument words and reads the
 * result words back from a second. The scalar and component count of each GlslValueType decide
 * both the kernel's text and the number of words per value, so buffer sizes and shader indexing
 * stay in step.
 */
#include "platform/gpu/glsl_function_evaluator.hpp"

#include <fmt/format.h>

#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_program.hpp"

namespace qel::platform::gpu {

namespace {

// Keeps index * components far inside GLSL's 32-bit uint.
constexpr std::size_t kMaxValues = std::size_t{1} << 26;
// Work groups run whole: 100 values need two groups, which is 128 invocations, and the last 28
// leave at the kernel's qelValueCount test before they touch a buffer.
constexpr std::uint32_t kLocalSize = 64;

// The name is pasted into the kernel's text, so it may hold nothing but ASCII letters, digits and
// underscores, with no digit first. Names starting with gl_ are reserved by GLSL.
bool isGlslIdentifier(std::string_view name) {
  if (name.empty() || name.starts_with("gl_")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool isValid(GlslValueType type) { return type.components >= 1 && type.components <= 4; }

// Builds the GLSL expression that reads one stored word as the argument's scalar. Both
// uintBitsToFloat and int() applied to a uint keep the bit pattern; encodeWord is the inverse.
std::string decodeWord(GlslScalar scalar, const std::string& word) {
  switch (scalar) {
    case GlslScalar::floating: return fmt::format("uintBitsToFloat({})", word);
    case GlslScalar::signedInteger: return fmt::format("int({})", word);
    case GlslScalar::unsignedInteger: return word;
  }
  return word;
}

std::string encodeWord(GlslScalar scalar, const std::string& value) {
  switch (scalar) {
    case GlslScalar::floating: return fmt::format("floatBitsToUint({})", value);
    case GlslScalar::signedInteger: return fmt::format("uint({})", value);
    case GlslScalar::unsignedInteger: return value;
  }
  return value;
}

// The kernel around the caller's functions. Values travel as raw 32-bit
// words so that no conversion on the way can blur an exact comparison.
GlslSource evaluatorKernel(const GlslSource& functions, std::string_view function, GlslValueType argument,
                           GlslValueType result) {
  std::string text = fmt::format(
      "#version 430 core\n"
      "layout(local_size_x = {}) in;\n"
      "layout(std430, binding = 0) readonly buffer QelEvaluatorArguments {{ uint qelArgumentWords[]; }};\n"
      "layout(std430, binding = 1) writeonly buffer QelEvaluatorResults {{ uint qelResultWords[]; }};\n"
      "uniform uint qelValueCount;\n"
      "#line 1 0\n",
      kLocalSize);
  text += functions.text;

  // The kernel's own lines get the file number after the caller's files: with three files it is 3.
  // With none it is 1, because "<functions>" is then added below as file 0. This number must equal
  // the position at which "<evaluator kernel>" ends up in the list.
  const std::size_t kernelIndex = std::max<std::size_t>(functions.files.size(), 1);
  std::vector<std::string> arguments;
  for (std::uint32_t c = 0; c < argument.components; ++c) {
    arguments.push_back(decodeWord(argument.scalar, fmt::format("qelArgumentWords[qelArgumentBase + {}u]", c)));
  }
  // The leading newline ends the caller's last line, which may lack one or be a // comment; the
  // #line directive must start its own line. For a vec2 argument and a float result, the call
  // reads "float qelResult = f(vec2(..., ...));".
  text += fmt::format(
      "\n#line 1 {}\n"
      "void main() {{\n"
      "  uint qelIndex = gl_GlobalInvocationID.x;\n"
      "  if (qelIndex >= qelValueCount) return;\n"
      "  uint qelArgumentBase = qelIndex * {}u;\n"
      "  uint qelResultBase = qelIndex * {}u;\n"
      "  {} qelResult = {}({}({}));\n",
      kernelIndex, argument.components, result.components, glslTypeName(result), function, glslTypeName(argument),
      fmt::join(arguments, ", "));
  static constexpr std::string_view kSwizzle[] = {"x", "y", "z", "w"};
  for (std::uint32_t c = 0; c < result.components; ++c) {
    const auto component = result.components == 1 ? std::string{"qelResult"} : fmt::format("qelResult.{}", kSwizzle[c]);
    text += fmt::format("  qelResultWords[qelResultBase + {}u] = {};\n", c, encodeWord(result.scalar, component));
  }
  text += "}\n";

  GlslSource kernel{std::move(text), functions.files};
  if (kernel.files.empty()) kernel.files.emplace_back("<functions>");
  kernel.files.emplace_back("<evaluator kernel>");
  return kernel;
}

}  // namespace

std::string glslTypeName(GlslValueType type) {
  if (type.components == 1) {
    switch (type.scalar) {
      case GlslScalar::floating: return "float";
      case GlslScalar::signedInteger: return "int";
      case GlslScalar::unsignedInteger: return "uint";
    }
  }
  const char* prefix = type.scalar == GlslScalar::floating        ? "vec"
                       : type.scalar == GlslScalar::signedInteger ? "ivec"
                                                                  : "uvec";
  return fmt::format("{}{}", prefix, type.components);
}

std::expected<std::vector<std::uint32_t>, GpuError> evaluateGlslFunctionWords(
    GpuContext& context, const GlslSource& functions, std::string_view function, GlslValueType argument,
    GlslValueType result, std::span<const std::uint32_t> argumentWords) {
  auto invalid = [](std::string detail) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, std::move(detail)});
  };
  if (!isGlslIdentifier(function)) return invalid(fmt::format("\"{}\" is not a GLSL function name", function));
  if (!isValid(argument) || !isValid(result)) return invalid("values have 1 to 4 components");
  // Seven words cannot be vec3 arguments (7 % 3 is 1), while six make two of them. The component
  // check above also keeps this division away from zero.
  if (argumentWords.size() % argument.components != 0) return invalid("the words are not a whole number of arguments");
  const std::size_t count = argumentWords.size() / argument.components;
  if (count > kMaxValues) return invalid("too many values for one evaluation");
  // No values means an empty result before any GPU work, so the functions are not compiled and
  // errors in them stay unreported.
  if (count == 0) return std::vector<std::uint32_t>{};

  // The program and buffers below are GL objects, so the context has to be current before the
  // first of them is created.
  if (auto current = context.makeCurrent(); !current) return std::unexpected(current.error());
  auto program = GpuProgram::compileCompute(evaluatorKernel(functions, function, argument, result));
  if (!program) return std::unexpected(program.error());
  auto arguments = GpuBuffer::createWith(argumentWords);
  if (!arguments) return std::unexpected(arguments.error());
  // At the limit, 2^26 vec4 results take 2^30 bytes.
  auto results = GpuBuffer::create(count * result.components * sizeof(std::uint32_t), GpuBufferUsage::gpuWrites);
  if (!results) return std::unexpected(results.error());

  // These binding points must match the binding = 0 and binding = 1 written into the kernel's
  // text.
  arguments->bindStorage(0);
  results->bindStorage(1);
  program->setUniform("qelValueCount", static_cast<std::uint32_t>(count));
  if (auto dispatched = dispatchComputeCovering(*program, static_cast<std::uint32_t>(count)); !dispatched) {
    return std::unexpected(dispatched.error());
  }
  return results->readAll<std::uint32_t>();
}

}  // namespace qel::platform::gpu
