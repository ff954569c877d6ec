#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/shader_library.hpp"
#include "support/temporary_folder.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::platform::gpu {
namespace {

using testing::GpuTest;
using testing::TemporaryFolder;

// Sets or clears QEL_RESOURCES_DIR for one test and restores it after.
class ScopedResourcesVariable {
 public:
  explicit ScopedResourcesVariable(const char* value) {
    if (const char* old = std::getenv(kName)) previous_ = old;
    if (value != nullptr) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  ~ScopedResourcesVariable() {
    if (previous_) {
      setenv(kName, previous_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }
  ScopedResourcesVariable(const ScopedResourcesVariable&) = delete;
  ScopedResourcesVariable& operator=(const ScopedResourcesVariable&) = delete;

 private:
  static constexpr const char* kName = "QEL_RESOURCES_DIR";
  std::optional<std::string> previous_;
};

TEST(ShaderLibraryTest, FindsTheSourceTreeResourcesWithoutTheVariable) {
  const ScopedResourcesVariable unset{nullptr};
  const auto library = ShaderLibrary::locate();
  ASSERT_TRUE(library.has_value()) << library.error().message();
  const auto source = library->load("test/fill_sequence.comp");
  ASSERT_TRUE(source.has_value()) << source.error().message();
  EXPECT_EQ(source->files, (std::vector<std::string>{"test/fill_sequence.comp", "test/sequence_value.glsl"}));
  EXPECT_NE(source->text.find("uint sequenceValue(uint i)"), std::string::npos);
}

TEST(ShaderLibraryTest, TheVariableChoosesTheResourcesFolder) {
  TemporaryFolder folder;
  folder.write("shaders/only_here.glsl", "float onlyHere;\n");
  {
    const ScopedResourcesVariable set{folder.path().c_str()};
    const auto library = ShaderLibrary::locate();
    ASSERT_TRUE(library.has_value()) << library.error().message();
    EXPECT_EQ(library->directory(), folder.path() / "shaders");
    EXPECT_TRUE(library->load("only_here.glsl").has_value());
  }
  const ScopedResourcesVariable missing{(folder.path() / "nowhere").c_str()};
  const auto library = ShaderLibrary::locate();
  ASSERT_FALSE(library.has_value());
  EXPECT_EQ(library.error().kind, GpuErrorKind::resourcesNotFound);
  EXPECT_EQ(library.error().detail, (folder.path() / "nowhere" / "shaders").string());
}

TEST(ShaderLibraryTest, IncludesResolveNextToTheIncluderThenFromTheTop) {
  TemporaryFolder folder;
  folder.write("common.glsl", "// top common\n");
  folder.write("shared.glsl", "// top shared\n");
  folder.write("kernels/common.glsl", "// kernels common\n");
  folder.write("kernels/main.comp",
               "#include \"common.glsl\"\n#include \"shared.glsl\"\n#include \"../common.glsl\"\n");
  const auto source = ShaderLibrary{folder.path()}.load("kernels/main.comp");
  ASSERT_TRUE(source.has_value()) << source.error().message();
  EXPECT_EQ(source->files,
            (std::vector<std::string>{"kernels/main.comp", "kernels/common.glsl", "shared.glsl", "common.glsl"}));
}

TEST(ShaderLibraryTest, PathsCannotLeaveTheShadersFolder) {
  TemporaryFolder folder;
  folder.write("outside.glsl", "float outside;\n");
  folder.write("shaders/escape.comp", "#include \"../outside.glsl\"\n");
  const ShaderLibrary library{folder.path() / "shaders"};
  for (const char* path : {"../outside.glsl", "/etc/hostname", "", "missing.comp"}) {
    const auto source = library.load(path);
    ASSERT_FALSE(source.has_value()) << path;
    EXPECT_EQ(source.error().kind, GpuErrorKind::shaderFileNotFound) << path;
  }
  const auto escaped = library.load("escape.comp");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().kind, GpuErrorKind::includeNotFound);
  EXPECT_EQ(escaped.error().detail, "\"../outside.glsl\" included from escape.comp");
}

class ShaderLibraryGpuTest : public GpuTest {};

TEST_F(ShaderLibraryGpuTest, CompilesAResourceKernelWithDefines) {
  const auto library = ShaderLibrary::locate();
  ASSERT_TRUE(library.has_value()) << library.error().message();
  const std::vector<GlslDefine> defines{{"SEQUENCE_STEP", "5u"}};
  auto program = library->compileCompute("test/fill_sequence.comp", defines);
  ASSERT_TRUE(program.has_value()) << program.error().message();
  constexpr std::uint32_t count = 100;
  auto values = GpuBuffer::create(count * sizeof(std::uint32_t), GpuBufferUsage::gpuWrites);
  ASSERT_TRUE(values.has_value());
  values->bindStorage(0);
  program->setUniform("count", count);
  ASSERT_TRUE(dispatchComputeCovering(*program, count).has_value());
  const auto results = values->readAll<std::uint32_t>();
  ASSERT_TRUE(results.has_value());
  for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ((*results)[i], i * 5 + 7) << "at " << i;
}

}  // namespace
}  // namespace qel::platform::gpu
