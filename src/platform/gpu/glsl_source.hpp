// GLSL text ready for the compiler, with the names of the files it came from.
//
// Kernels share GLSL functions through `#include "file.glsl"`, which GLSL
// itself lacks: we expand includes before compiling. Each included file gets
// its own source-string number through `#line 1 <n>`, so a driver log line
// such as "2:14(5): error ..." points at line 14 of files[2]. A file holding
// a `#pragma once` line is included at most once per expansion (the line is
// dropped). Includes nest at most kMaxGlslIncludeDepth deep; a cycle is an
// error naming the chain.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu/gpu_error.hpp"

namespace qel::platform::gpu {

struct GlslSource {
  std::string text;
  // files[n] names source string n; files[0] is the top-level text.
  std::vector<std::string> files;

  // Plain text with no includes, named `name` in compile errors.
  static GlslSource fromText(std::string_view text, std::string_view name = "<text>");

  bool operator==(const GlslSource&) const = default;
};

inline constexpr std::size_t kMaxGlslIncludeDepth = 16;

// A file found for an include: the name that identifies it (cycles and
// `#pragma once` compare these) and its text.
struct GlslIncludedFile {
  std::string name;
  std::string text;
};

// Finds `include` as asked for by the file named `includer`.
// Errors the resolver returns (includeNotFound) pass through unchanged.
using GlslIncludeResolver =
    std::function<std::expected<GlslIncludedFile, GpuError>(std::string_view includer, std::string_view include)>;

// Expands every `#include "name"` line of `text` (named `name`).
// Errors: includeSyntax, includeCycle, includeTooDeep, and the resolver's.
std::expected<GlslSource, GpuError> expandGlslIncludes(std::string_view text, std::string_view name,
                                                       const GlslIncludeResolver& resolver,
                                                       std::size_t maxDepth = kMaxGlslIncludeDepth);

struct GlslDefine {
  std::string name;
  std::string value;

  bool operator==(const GlslDefine&) const = default;
};

// Inserts `#define name value` lines right after the `#version` line (or at
// the top without one), keeping the line numbers of the rest unchanged.
GlslSource withGlslDefines(GlslSource source, std::span<const GlslDefine> defines);

}  // namespace qel::platform::gpu
