/*
 * Tests the text processing of GLSL sources, which needs no GPU context. expandGlslIncludes
 * replaces include lines by the files a resolver returns, adds #line directives so that compiler
 * messages still point at the right file and line, and reports faults with a chain of names or a
 * line number. withGlslDefines inserts macro definitions without disturbing the line numbering. An
 * in-memory map stands in for the file system, and most results are compared as whole strings.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/gpu/glsl_source.hpp"

namespace qel::platform::gpu {
namespace {

// Files by name; includes resolve by exact name, so the tests see the
// expander alone.
GlslIncludeResolver resolverOf(std::map<std::string, std::string> files) {
  // The map is moved into the lambda, so the resolver owns its files and stays valid after
  // resolverOf returns.
  return [files = std::move(files)](std::string_view includer,
                                    std::string_view include) -> std::expected<GlslIncludedFile, GpuError> {
    const auto found = files.find(std::string{include});
    if (found == files.end()) {
      // The expander passes this error on unchanged, and the "missing" case below relies on its
      // exact wording.
      return std::unexpected(
          GpuError{GpuErrorKind::includeNotFound, std::string{include} + " from " + std::string{includer}});
    }
    return GlslIncludedFile{found->first, found->second};
  };
}

TEST(GlslSourceTest, ExpandsNestedIncludesWithSourceStringNumbers) {
  const auto resolver = resolverOf({
      {"outer.glsl", "// outer\n#include \"inner.glsl\"\nfloat outer() { return inner(); }\n"},
      {"inner.glsl", "float inner() { return 1.0; }\n"},
  });
  // Blanks around the # and the word include are accepted, as is a trailing comment.
  const auto expanded = expandGlslIncludes("#version 430\n  #  include   \"outer.glsl\"  // helpers\nvoid main() {}\n",
                                           "main.comp", resolver);
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  // A file's position in this list is its source string number, the second figure in the #line
  // directives.
  EXPECT_EQ(expanded->files, (std::vector<std::string>{"main.comp", "outer.glsl", "inner.glsl"}));
  EXPECT_EQ(expanded->text,
            "#version 430\n"
            "#line 1 1\n"
            "// outer\n"
            "#line 1 2\n"
            "float inner() { return 1.0; }\n"
            "#line 3 1\n"
            "float outer() { return inner(); }\n"
            "#line 3 0\n"
            "void main() {}\n");
}

TEST(GlslSourceTest, PragmaOnceIncludesAFileOnlyOnce) {
  const auto resolver = resolverOf({
      {"a.glsl", "#include \"common.glsl\"\nfloat a() { return c(); }\n"},
      {"common.glsl", "#pragma once\nfloat c() { return 2.0; }\n"},
  });
  // common.glsl is reached twice, directly and again through a.glsl; the second time must add no
  // text, or c() would be defined twice.
  const auto expanded = expandGlslIncludes("#include \"common.glsl\"\n#include \"a.glsl\"\n", "main.comp", resolver);
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  std::size_t definitions = 0;
  for (auto at = expanded->text.find("float c()"); at != std::string::npos;
       at = expanded->text.find("float c()", at + 1)) {
    ++definitions;
  }
  EXPECT_EQ(definitions, 1u);
  EXPECT_EQ(expanded->text.find("#pragma"), std::string::npos);
}

TEST(GlslSourceTest, LeavesOtherDirectivesAlone) {
  // These lines only resemble the directives that the expander handles. With nothing to expand, no
  // #line is added either, so the output equals the input.
  const std::string text = "#version 430\n#define INCLUDE_ME 1\n#pragma optimize(off)\n#includes\nint include;\n";
  const auto expanded = expandGlslIncludes(text, "main.comp", resolverOf({}));
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  EXPECT_EQ(expanded->text, text);
}

// One faulty source with the exact error it must give. The name becomes part of the test's name,
// so it may hold only letters, digits and underscores.
struct IncludeErrorCase {
  const char* name;
  std::map<std::string, std::string> files;
  const char* text;
  GpuErrorKind kind;
  const char* detail;
};

class GlslIncludeErrorTest : public ::testing::TestWithParam<IncludeErrorCase> {};

TEST_P(GlslIncludeErrorTest, ReportsTheFault) {
  const auto& c = GetParam();
  // The limit of 3 is what the "tooDeep" case exceeds; the other cases stay within it.
  const auto expanded = expandGlslIncludes(c.text, "main.comp", resolverOf(c.files), 3);
  ASSERT_FALSE(expanded.has_value());
  EXPECT_EQ(expanded.error().kind, c.kind);
  EXPECT_EQ(expanded.error().detail, c.detail);
}

// Cycle and depth errors list the chain from the top file to the include that failed, so a cycle
// ends with a name already in it. Syntax errors give the file and a line counted from 1. The files
// in the cycle and depth cases do exist, main.comp and 4.glsl included, so those faults cannot be
// mistaken for a missing file.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlslIncludeErrorTest,
    ::testing::Values(
        IncludeErrorCase{"cycle",
                         {{"a.glsl", "#include \"b.glsl\"\n"}, {"b.glsl", "\n#include \"a.glsl\"\n"}},
                         "#include \"a.glsl\"\n",
                         GpuErrorKind::includeCycle,
                         "main.comp -> a.glsl -> b.glsl -> a.glsl"},
        IncludeErrorCase{"selfInclude",
                         {{"main.comp", ""}},
                         "#include \"main.comp\"\n",
                         GpuErrorKind::includeCycle,
                         "main.comp -> main.comp"},
        IncludeErrorCase{"tooDeep",
                         {{"1.glsl", "#include \"2.glsl\"\n"},
                          {"2.glsl", "#include \"3.glsl\"\n"},
                          {"3.glsl", "#include \"4.glsl\"\n"},
                          {"4.glsl", "float deep;\n"}},
                         "#include \"1.glsl\"\n",
                         GpuErrorKind::includeTooDeep,
                         "main.comp -> 1.glsl -> 2.glsl -> 3.glsl -> 4.glsl"},
        IncludeErrorCase{
            "missing", {}, "\n#include \"gone.glsl\"\n", GpuErrorKind::includeNotFound, "gone.glsl from main.comp"},
        IncludeErrorCase{
            "angleBrackets", {}, "float x;\n#include <a.glsl>\n", GpuErrorKind::includeSyntax, "main.comp line 2"},
        IncludeErrorCase{"unterminated", {}, "#include \"a.glsl\n", GpuErrorKind::includeSyntax, "main.comp line 1"},
        IncludeErrorCase{"emptyName", {}, "#include \"\"\n", GpuErrorKind::includeSyntax, "main.comp line 1"},
        IncludeErrorCase{"trailingText",
                         {{"a.glsl", ""}},
                         "#include \"a.glsl\" x\n",
                         GpuErrorKind::includeSyntax,
                         "main.comp line 1"}),
    [](const auto& info) { return std::string{info.param.name}; });

// Three levels below the top file are allowed with a limit of 3.
TEST(GlslSourceTest, IncludesUpToTheDepthLimit) {
  const auto resolver = resolverOf(
      {{"1.glsl", "#include \"2.glsl\"\n"}, {"2.glsl", "#include \"3.glsl\"\n"}, {"3.glsl", "float deepest;\n"}});
  // One level less than the "tooDeep" case, so the two together pin the limit from both sides.
  const auto expanded = expandGlslIncludes("#include \"1.glsl\"\n", "main.comp", resolver, 3);
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  EXPECT_NE(expanded->text.find("float deepest;"), std::string::npos);
}

TEST(GlslSourceTest, DefinesGoAfterTheVersionLineKeepingLineNumbers) {
  const std::vector<GlslDefine> defines{{"LOCAL_SIZE", "64"}, {"USE_PQ", "1"}};
  EXPECT_EQ(withGlslDefines(GlslSource::fromText("// kernel\n#version 430 core\nvoid main() {}\n"), defines).text,
            "// kernel\n#version 430 core\n#define LOCAL_SIZE 64\n#define USE_PQ 1\n#line 3 0\nvoid main() {}\n");
  // Without a #version line the defines do go first, and numbering restarts at 1.
  EXPECT_EQ(withGlslDefines(GlslSource::fromText("void f() {}\n"), defines).text,
            "#define LOCAL_SIZE 64\n#define USE_PQ 1\n#line 1 0\nvoid f() {}\n");
  // A version line without a line break gets one, or the first define would run into it.
  EXPECT_EQ(withGlslDefines(GlslSource::fromText("#version 430"), defines).text,
            "#version 430\n#define LOCAL_SIZE 64\n#define USE_PQ 1\n#line 2 0\n");
  // With no defines the text stays as it was, without a #line directive.
  EXPECT_EQ(withGlslDefines(GlslSource::fromText("#version 430\n"), {}).text, "#version 430\n");
}

}  // namespace
}  // namespace qel::platform::gpu
