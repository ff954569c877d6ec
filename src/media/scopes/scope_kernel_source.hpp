// The scope kernels' source file: one GLSL compute source holding both
// kernels, each in a section compiled when its name is defined
// (#ifdef SCOPE_SAMPLE ... #endif, #if defined(SCOPE_RESOLVE) ...).
#pragma once

#include <string_view>

namespace qel::media {

inline constexpr std::string_view kScopeSampleSection = "SCOPE_SAMPLE";
inline constexpr std::string_view kScopeResolveSection = "SCOPE_RESOLVE";
// Defined beside the sample section for planes of 16-bit storage.
inline constexpr std::string_view kScopeStorage16 = "SCOPE_STORAGE_16";

// Whether a preprocessor conditional of `source` tests `section`: a line
// "#ifdef <section>" or an "#if"/"#elif" line with "defined(<section>)" or
// "defined <section>". A GL program names no functions, so this is how a
// missing kernel is told apart from a compile error.
bool hasScopeKernelSection(std::string_view source, std::string_view section);

}  // namespace qel::media
