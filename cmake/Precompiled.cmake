# Precompiled headers. Nearly every file pulls in the JSON library and a good
# part of the standard library (and every test the test framework): parsed
# once per build instead of once per file, they were most of the compile
# time. The layers and programs share tovak_base's precompiled header, the
# test programs share tovak_test_support's. The fuzz build (clang with other
# flags per target) compiles without, and so does a build through ccache,
# which caches whole files instead (and does not carry the definitions over
# to a precompiled header).
option(TOVAK_PCH "precompile the common standard-library, JSON and test-framework headers" ON)
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(TOVAK_PCH OFF)
endif()

set(TOVAK_PCH_HEADERS
    <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <utility> <vector> <nlohmann/json.hpp>)

# Unity builds: each library or test program compiled as a few large files,
# so the templates they share are instantiated once per batch, not once per
# file (less than half the compile time of the test builds). Off by
# default, where a changed file should rebuild alone.
option(TOVAK_UNITY "compile each library and test program in batches of files" OFF)

# tovak_precompile(<target> <owner> [<extra header>...]): the owner compiles the
# header, every other target reuses the owner's. The target is also built in
# batches when TOVAK_UNITY is on.
function(tovak_precompile target owner)
  set_target_properties(${target} PROPERTIES UNITY_BUILD "${TOVAK_UNITY}")
  if(NOT TOVAK_PCH OR TOVAK_FUZZ)
    return()
  endif()
  if(target STREQUAL owner)
    target_precompile_headers(${target} PRIVATE ${TOVAK_PCH_HEADERS} ${ARGN})
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()
