#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/shader_library.hpp"
#include "support/temporary_folder.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::platform::gpu {
namespace {

using testing::GpuTest;

class GpuProgramTest : public GpuTest {};

TEST_F(GpuProgramTest, CompileErrorCarriesTheDriverLog) {
  const auto program = GpuProgram::compileCompute(
      "#version 430 core\nlayout(local_size_x = 1) in;\nvoid main() { undefinedThing = 1; }\n");
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error().kind, GpuErrorKind::shaderCompileFailed);
  EXPECT_NE(program.error().detail.find("compute shader (0 = <text>)"), std::string::npos) << program.error().detail;
  EXPECT_NE(program.error().detail.find("undefinedThing"), std::string::npos) << program.error().detail;
  EXPECT_EQ(program.error().message().rfind("the shader did not compile: ", 0), 0u);
}

// The #line directives of include expansion make the driver name the
// included file's source string and its own line numbers.
TEST_F(GpuProgramTest, CompileErrorInAnIncludePointsAtThatFile) {
  testing::TemporaryFolder folder;
  folder.write("kernel.comp",
               "#version 430 core\n#include \"broken.glsl\"\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
  folder.write("broken.glsl", "// helper\nfloat broken() { return missingValue; }\n");
  const auto program = ShaderLibrary{folder.path()}.compileCompute("kernel.comp");
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error().kind, GpuErrorKind::shaderCompileFailed);
  const auto& log = program.error().detail;
  EXPECT_NE(log.find("0 = kernel.comp, 1 = broken.glsl"), std::string::npos) << log;
  EXPECT_NE(log.find("1:2("), std::string::npos) << log;
}

TEST_F(GpuProgramTest, LinkErrorCarriesTheDriverLog) {
  const auto program =
      GpuProgram::compileCompute("#version 430 core\nlayout(local_size_x = 1) in;\nvoid helper() {}\n");
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error().kind, GpuErrorKind::programLinkFailed);
  EXPECT_FALSE(program.error().detail.empty());
}

TEST_F(GpuProgramTest, GraphicsStagesReportTheirOwnErrors) {
  const auto program =
      GpuProgram::compileGraphics("#version 430 core\nvoid main() { gl_Position = vec4(0.0); }\n",
                                  "#version 430 core\nout vec4 colour;\nvoid main() { colour = 1; }\n");
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error().kind, GpuErrorKind::shaderCompileFailed);
  EXPECT_NE(program.error().detail.find("fragment shader (0 = <fragment>)"), std::string::npos)
      << program.error().detail;
}

TEST_F(GpuProgramTest, ReportsLocalSizeAndWhichUniformsExist) {
  auto program = GpuProgram::compileCompute(
      "#version 430 core\nlayout(local_size_x = 8, local_size_y = 4) in;\n"
      "layout(std430, binding = 0) buffer Out { float values[]; };\n"
      "uniform float scale;\nuniform float unused;\n"
      "void main() { values[gl_LocalInvocationIndex] = scale; }\n");
  ASSERT_TRUE(program.has_value()) << program.error().message();
  EXPECT_EQ(program->kind(), GpuProgramKind::compute);
  EXPECT_EQ(program->localSize(), (std::array<std::uint32_t, 3>{8, 4, 1}));
  EXPECT_TRUE(program->setUniform("scale", 2.0f));
  EXPECT_FALSE(program->setUniform("unused", 1.0f));  // optimised away
  EXPECT_FALSE(program->setUniform("nothing", 1.0f));
}

}  // namespace
}  // namespace qel::platform::gpu
