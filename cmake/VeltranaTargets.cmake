# Helpers shared by every module's CMakeLists.txt.
#
#   vl_library(name SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   vl_test(name SOURCES ... [DEPS ...] LABELS unit|component|system|slow ...
#           [THREADED] [SERIAL] [LOCKS lock...] [TIMEOUT s])
#
# THREADED tests exercise code that runs threads: the target
# vl_threaded_tests builds them all, so CI can run them again in a
# ThreadSanitizer build (there, the tests it did not build show up as
# <target>_NOT_BUILT and are excluded). SERIAL tests of one binary share
# something of their own (a fixture's names, a build folder): ctest runs them
# one at a time, but beside the tests of other binaries. LOCKS names what a
# test shares with other binaries; ctest never runs two holders of a lock at
# once.
#
# Our own targets get the warning set and, with VL_WERROR, -Werror. Source
# positions are written relative to src/ so log lines read the same wherever
# the tree sits.

set(VL_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)
# ccache with a base_dir hands the compiler source paths relative to the build
# folder; the same map in that form keeps source positions as they are.
file(RELATIVE_PATH VL_SOURCE_ROOT_FROM_BUILD ${PROJECT_BINARY_DIR} ${VL_SOURCE_ROOT})

# The sanitizer builds link over a hundred test binaries, and mold links them
# in about half the time of the default linker (gold is no faster than it
# there). Used when the compiler can drive it; otherwise the default.
if(VL_SANITIZE OR VL_TSAN)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold VL_HAVE_MOLD)
  if(VL_HAVE_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
  # Each of those binaries holds the whole agent with its instrumentation,
  # hundreds of megabytes apiece. Compressed debug sections, and for the
  # address sanitizer build a fixed load address (no run-time relocations,
  # a third of such a binary), roughly halve what a build folder takes on
  # disk. ThreadSanitizer keeps position-independent executables.
  add_link_options(LINKER:--compress-debug-sections=zlib)
  if(VL_SANITIZE)
    add_link_options(-no-pie)
  endif()
endif()

function(vl_apply_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra
    $<$<BOOL:${VL_WERROR}>:-Werror>
    # g++ applies the last matching map: the more specific src/ one goes last.
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
    -ffile-prefix-map=${VL_SOURCE_ROOT}/=
    -ffile-prefix-map=${VL_SOURCE_ROOT_FROM_BUILD}/=)
  if(VL_SANITIZE)
    # g++ 12 reports false maybe-uninitialized warnings inside the standard
    # library (std::function in <regex>) once the sanitizers instrument it.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(VL_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

function(vl_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${VL_SOURCE_ROOT})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
  vl_apply_flags(${name})
endfunction()

function(vl_executable name)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${VL_SOURCE_ROOT})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  vl_apply_flags(${name})
endfunction()

add_custom_target(vl_threaded_tests)

# Every test parses GoogleTest, GoogleMock and much of the standard library:
# they are parsed once, into a precompiled header that the test targets reuse
# (same flags, so the compiler accepts it; where it would not, it parses the
# headers as usual).
set(vl_test_pch_source ${CMAKE_BINARY_DIR}/vl_test_pch.cpp)
if(NOT EXISTS ${vl_test_pch_source})
  file(WRITE ${vl_test_pch_source} "")
endif()
add_library(vl_test_pch STATIC ${vl_test_pch_source})
target_link_libraries(vl_test_pch PRIVATE GTest::gmock GTest::gtest Threads::Threads fmt::fmt)
target_precompile_headers(vl_test_pch PRIVATE
  <gmock/gmock.h> <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <future> <map>
  <memory> <mutex> <optional> <random> <set> <sstream> <string> <thread> <vector>)
target_compile_options(vl_test_pch PRIVATE -pthread)
vl_apply_flags(vl_test_pch)

function(vl_test name)
  cmake_parse_arguments(A "THREADED;SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS;LOCKS" ${ARGN})
  if(NOT A_LABELS)
    message(FATAL_ERROR "vl_test(${name}) needs LABELS")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${VL_SOURCE_ROOT} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads fmt::fmt)
  target_precompile_headers(${name} REUSE_FROM vl_test_pch)
  target_compile_options(${name} PRIVATE -pthread)
  vl_apply_flags(${name})
  if(A_THREADED)
    add_dependencies(vl_threaded_tests ${name})
  endif()
  set(locks ${A_LOCKS})
  if(A_SERIAL)
    list(APPEND locks ${name})
  endif()
  set(lock_property)
  if(locks)
    list(JOIN locks "\\;" joined)
    set(lock_property RESOURCE_LOCK "${joined}")
  endif()
  # Without the timings of an earlier run (a fresh clone), ctest starts the
  # tests in the order they were added. The tests of a binary that hold a
  # lock run one after another, and such a chain added late (the main job's,
  # several minutes) ran alone at the end of the run. The chains start first,
  # then the system tier, the longest tests; short ones fill in around them.
  set(cost 0)
  if(locks)
    set(cost 20)
  elseif("system" IN_LIST A_LABELS)
    set(cost 10)
  endif()
  # Listing a binary's tests takes a second, but the build runs it while
  # dozens of links write to the disk; a busy machine has been seen to need
  # over a minute.
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} COST ${cost} ${lock_property}
    DISCOVERY_TIMEOUT 300)
endfunction()

# Adds every folder below the current one that holds a CMakeLists.txt, in
# sorted order. Module CMakeLists.txt files never add sub-folders themselves;
# targets refer to each other by name, so the order does not matter.
function(vl_add_module_folders)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
