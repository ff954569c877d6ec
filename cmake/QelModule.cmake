# Shared compile settings and the one-library-per-module helper.

add_library(qel_warnings INTERFACE)
target_compile_options(qel_warnings INTERFACE -Wall -Wextra -Wpedantic)

add_library(qel_sanitizers INTERFACE)
if(QEL_SANITIZE)
  target_compile_options(qel_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qel_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(QEL_TSAN)
  target_compile_options(qel_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qel_sanitizers INTERFACE -fsanitize=thread)
endif()

# Coverage for libFuzzer in the libraries whose code the fuzz targets feed
# (fuzz/CMakeLists.txt names them and links this PRIVATE, so test programs,
# which only call the libraries, don't pay for it). Only fuzz/ links the
# fuzzer runtime: the test programs keep their main().
add_library(qel_fuzz_coverage INTERFACE)
if(QEL_FUZZ)
  target_compile_options(qel_fuzz_coverage INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Test programs and the state- and network-bound libraries compile with
# QEL_QUICK_BUILD_FLAGS added last (the test build passes -O0): their speed
# under test is set by assertions, sockets and timers, not by their own code,
# while coroutine-heavy code compiles several times slower with optimisation.
# Such a library opts in with target_link_libraries(<lib> PRIVATE
# qel_quick_build) in its own CMakeLists.txt. Compute-heavy libraries (codecs,
# colour, media conversions, FEC, audio processing) keep the build's level:
# the end-to-end suites run real-time media through them.
set(QEL_QUICK_BUILD_FLAGS "" CACHE STRING "Extra compile flags for test programs and the native libraries")
add_library(qel_quick_build INTERFACE)
if(QEL_QUICK_BUILD_FLAGS)
  separate_arguments(quick_flags NATIVE_COMMAND "${QEL_QUICK_BUILD_FLAGS}")
  target_compile_options(qel_quick_build INTERFACE ${quick_flags})
endif()

# qel_precompile(<target>) precompiles GoogleTest and GoogleMock for a test
# program: parsed once per suite instead of once per file. Every suite
# compiles with the same options, so they all use the one header that
# qel_test_precompiled holds, built once per build instead of once per suite.
# (A shared precompiled header of asio, nlohmann and spdlog for every library
# was measured slower: each object then carries and instruments far more
# code.)
function(qel_precompile target)
  if(NOT QEL_PCH)
    return()
  endif()
  if(NOT TARGET qel_test_precompiled)
    set(source "${PROJECT_BINARY_DIR}/qel_test_precompiled.cpp")
    if(NOT EXISTS "${source}")
      file(WRITE "${source}" "// Holds the test programs' shared precompiled header.\nint main() { return 0; }\n")
    endif()
    # A program, as the suites are: a header precompiled for a library
    # (position-independent code, not executable) is refused by them.
    add_executable(qel_test_precompiled "${source}")
    target_link_libraries(qel_test_precompiled PRIVATE GTest::gtest GTest::gmock qel_warnings qel_sanitizers
                          qel_quick_build)
    target_precompile_headers(qel_test_precompiled PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
                              "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>")
  endif()
  target_precompile_headers(${target} REUSE_FROM qel_test_precompiled)
endfunction()

# qel_module(<name> DEPS <targets...> [PRIVATE_DEPS <targets...>]) builds
# every .cpp below the current folder into the static library qel_<name>.
# Public headers are included by their path below src/ ("color/cube_lut.hpp",
# "platform/data/json.hpp"). DEPS are what the public headers need; what only
# the .cpp files use goes in PRIVATE_DEPS, so includers don't inherit it.
function(qel_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  # A subfolder with a CMakeLists.txt of its own is a module of its own
  # (src/transport/wire sits below the native libraries, which link it,
  # while the rest of src/transport sits above them): its sources stay out
  # of this one.
  file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(nested ${nested_lists})
    get_filename_component(nested_dir "${nested}" DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  if(NOT sources)
    # A module whose first code has not arrived yet.
    add_library(qel_${name} INTERFACE)
    target_include_directories(qel_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(qel_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(qel_${name} STATIC ${sources})
  target_include_directories(qel_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(qel_${name} PUBLIC ${ARG_DEPS} qel_sanitizers PRIVATE ${ARG_PRIVATE_DEPS} qel_warnings)
endfunction()

# qel_test_suite(<module> [SERIAL] [GUI] DEPS <targets...>) builds every .cpp
# of tests/<module> (a module or a platform area) into one GoogleTest
# executable registered with CTest. A subfolder with a CMakeLists.txt of its
# own (a support library) stays out of it.
# SERIAL suites run alone: they stream media in real time and must not
# share the machine with the rest of the suites.
# GUI suites show real windows: CTest runs them through scripts/lib/with-xvfb
# (a private X server and window manager each), and they precompile Qt's
# headers beside GoogleTest's in a header of their own.
function(qel_test_suite module)
  cmake_parse_arguments(ARG "SERIAL;GUI" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${module}/*.cpp")
  file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${module}/*/CMakeLists.txt")
  foreach(nested ${nested_lists})
    get_filename_component(nested_dir "${nested}" DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  # "platform/quic" builds test_platform_quic.
  string(REPLACE "/" "_" suite "${module}")
  add_executable(test_${suite} ${sources})
  target_include_directories(test_${suite} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(test_${suite} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock qel_test_main qel_warnings qel_sanitizers qel_quick_build)
  # One CTest test per suite, not per case: every process start under the
  # sanitizers costs about half a second of CPU, which for a thousand cases
  # outweighed the cases themselves ten times over. Run one case with
  # tests/test_<suite> --gtest_filter=Suite.Case.
  if(ARG_GUI)
    if(QEL_PCH)
      target_precompile_headers(test_${suite} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
                                "$<$<COMPILE_LANGUAGE:CXX>:<QtWidgets/QWidget$<ANGLE-R>>"
                                "$<$<COMPILE_LANGUAGE:CXX>:<QtWidgets/QApplication$<ANGLE-R>>"
                                "$<$<COMPILE_LANGUAGE:CXX>:<QtGui/QImage$<ANGLE-R>>"
                                "$<$<COMPILE_LANGUAGE:CXX>:<QtTest/QTest$<ANGLE-R>>")
    endif()
    add_test(NAME test_${suite} COMMAND "${PROJECT_SOURCE_DIR}/scripts/lib/with-xvfb" "$<TARGET_FILE:test_${suite}>"
                                        --gtest_brief=1)
    # The X keyboard library copies atom names out of server replies with
    # strndup, and those names are not terminated: strict string checks
    # would read past them. The last setting in ASAN_OPTIONS wins.
    set_tests_properties(test_${suite} PROPERTIES ENVIRONMENT_MODIFICATION
                                                  "ASAN_OPTIONS=string_append::strict_string_checks=0")
  else()
    qel_precompile(test_${suite})
    add_test(NAME test_${suite} COMMAND test_${suite} --gtest_brief=1)
  endif()
  set_tests_properties(test_${suite} PROPERTIES TIMEOUT 600)
  if(ARG_SERIAL)
    set_tests_properties(test_${suite} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
