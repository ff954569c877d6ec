# The one build that the test suites and the fuzz targets share: clang 19,
# AddressSanitizer and UndefinedBehaviorSanitizer, libFuzzer coverage in
# every library, -O1 with line tables (sanitizer builds compile much faster
# than at -O2 -g, and assertions stay on), -O0 for the test programs and the
# network-bound native code (see cmake/QelModule.cmake); every target is
# compiled eight files at a time (a unity build: most of the time went into
# parsing the same headers again and again). Files that cannot share a
# translation unit (per-file instruction sets or floating-point flags) are
# marked SKIP_UNITY_BUILD_INCLUSION where their module is defined, names
# local to a file must stay distinct within its folder, and every file still
# includes what it uses (scripts/lib/check-standalone-files). Sourced by
# scripts/test and scripts/fuzz; both run from the repository's root.

test_build=build/test

# ccache keys on paths below the repository root relatively, so a clone in
# another folder reuses the objects of earlier builds.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"

configure_test_build() {
  # A build folder configured for another compiler cannot be switched.
  if [ -f "$test_build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$test_build/CMakeCache.txt"; then
    rm -rf "$test_build"
  fi
  # Ask CMake for the build's code model (each target's sources, include
  # directories and dependencies): scripts/check-layering reads the layers
  # from it.
  mkdir -p "$test_build/.cmake/api/v1/query"
  touch "$test_build/.cmake/api/v1/query/codemodel-v2"
  # LLVM's linker: much faster than the default one on the large
  # sanitized test programs, which are linked thirty times over.
  local linker_flags=""
  if command -v ld.lld >/dev/null; then linker_flags="-fuse-ld=lld"; fi
  # The build must fit on a crowded disk: compressed line tables take a
  # sixth off each program, and thin archives keep every object once instead
  # of twice. (Programs stay position-independent: linked at a fixed address,
  # LeakSanitizer no longer recognises the dynamic linker's own thread-local
  # allocations and reports them as leaks.)
  linker_flags="$linker_flags -Wl,--compress-debug-sections=zlib"
  local thin_archive="<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>"
  local thin_append="<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>"
  cmake -S . -B "$test_build" -G Ninja \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE= \
    "-DCMAKE_EXE_LINKER_FLAGS=$linker_flags" "-DCMAKE_SHARED_LINKER_FLAGS=$linker_flags" \
    "-DCMAKE_C_ARCHIVE_CREATE=$thin_archive" "-DCMAKE_CXX_ARCHIVE_CREATE=$thin_archive" \
    "-DCMAKE_C_ARCHIVE_APPEND=$thin_append" "-DCMAKE_CXX_ARCHIVE_APPEND=$thin_append" \
    "-DCMAKE_C_FLAGS=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only -Xclang -fno-pch-timestamp" \
    -DQEL_QUICK_BUILD_FLAGS=-O0 -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 -DQEL_FUZZ=ON -DQEL_BUILD_TESTS=ON -DQEL_BUILD_BENCH=OFF >/dev/null
}
