# The one Release build that the commands a person runs share: scripts/play,
# scripts/relay, scripts/publish, scripts/service and scripts/bench each
# build only the programs they run, all in build/release, so a second
# command after the first compiles little or nothing. Sourced by them; they
# run from the repository's root.
#
# A first build is what a newcomer waits for, so the tree is compiled the
# cheapest way that keeps the programs' speed:
# - clang 19 (the test build's compiler): on this tree it spends about four
#   fifths of g++'s time at the same optimisation level;
# - a unity build, eight files of a target compiled as one, so the shared
#   headers (asio, spdlog, nlohmann::json, Qt) are parsed and their inline
#   code generated once per batch instead of once per file;
# - LLVM's linker, and ccache when it is installed.

release_build=build/release

# The same cache settings as the test build, so a clone in another folder
# reuses the objects of earlier builds.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"

configure_release_build() {
  local compilers=() linker_flags=""
  if command -v clang++-19 >/dev/null; then
    compilers=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19)
    # A tree configured for another compiler cannot be switched.
    if [ -f "$release_build/CMakeCache.txt" ] &&
      ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$release_build/CMakeCache.txt"; then
      rm -rf "$release_build"
    fi
  fi
  if command -v ld.lld >/dev/null; then linker_flags="-fuse-ld=lld"; fi
  cmake -S . -B "$release_build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${compilers[@]}" \
    "-DCMAKE_EXE_LINKER_FLAGS=$linker_flags" "-DCMAKE_SHARED_LINKER_FLAGS=$linker_flags" \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
    -DQEL_SANITIZE=OFF -DQEL_TSAN=OFF -DQEL_FUZZ=OFF -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
}

# build_release <command> <what> <cpu-minutes> <target>...: builds the
# targets in the Release tree. When there is anything to build it says so,
# with a rough figure for a first build on this machine (<cpu-minutes> is
# what a first build of these targets costs in all, measured on one core),
# and shows ninja's progress. The compilers' messages go to
# $release_build/build.log, shown only when the build fails.
# QEL_PREBUILT_PROGRAMS: the programs are already in place (the test of the
# README's commands links them in from its own build); nothing is built.
build_release() {
  local command=$1 what=$2 cpu_minutes=$3
  shift 3
  if [ -n "${QEL_PREBUILT_PROGRAMS:-}" ]; then return 0; fi
  local cores minutes
  cores=$(nproc)
  minutes=$(( (cpu_minutes + cores - 1) / cores + 1 ))
  announce_release_build() {
    echo "$command: building $what; a first build takes about $minutes minutes on this machine's $cores cores"
  }
  announced=no
  if [ ! -f "$release_build/build.ninja" ]; then
    announce_release_build
    announced=yes
  fi
  configure_release_build
  if ! cmake --build "$release_build" --target "$@" | show_release_build; then
    echo "$command: the build failed:" >&2
    cat "$release_build/build.log" >&2
    return 1
  fi
}

# ninja redraws its "[done/total] step" line in place only on a terminal of
# its own, and a dry run cannot tell whether anything is to do (the folder
# globs are checked by running a step); so the build's output passes through
# here: the two lines of a build with nothing to do are dropped, the first
# other line announces the build, and on a terminal the progress lines are
# redrawn in place as ninja would.
show_release_build() {
  local columns=0 drawn=no line
  if [ -t 1 ]; then columns=$(tput cols 2>/dev/null || echo 80); fi
  : >"$release_build/build.log"
  while IFS= read -r line; do
    case "$line" in
      *"] Re-checking globbed directories..." | "ninja: no work to do.") continue ;;
    esac
    if [ "$announced" = no ]; then
      announce_release_build
      announced=yes
    fi
    if [[ ! "$line" =~ ^\[[0-9]+/[0-9]+\]\  ]]; then
      printf '%s\n' "$line" >>"$release_build/build.log"
    elif [ "$columns" -gt 1 ]; then
      printf '\r%s\033[K' "${line:0:columns-1}"
      drawn=yes
    else
      printf '%s\n' "$line"
    fi
  done
  if [ "$drawn" = yes ]; then echo; fi
}
