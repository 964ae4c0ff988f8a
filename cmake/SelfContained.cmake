# The self-contained Release program: a static PIE with no program
# interpreter and no shared library, so one program runs on every amd64
# Linux (an empty root included). libcurl comes from Debian's curl source
# package, built by scripts/build_static_curl.sh into build/static-deps/ (once
# per curl version); OpenSSL, zlib and nghttp2 are the static libraries of
# their -dev packages. Test-hook and sanitizer builds stay dynamic unless
# TOVAK_STATIC is set explicitly; the code is the same either way.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TOVAK_TEST_HOOKS AND TOVAK_SANITIZE STREQUAL "")
  set(TOVAK_STATIC_DEFAULT ON)
else()
  set(TOVAK_STATIC_DEFAULT OFF)
endif()
option(TOVAK_STATIC "link the programs as static PIEs with the bundled libraries" ${TOVAK_STATIC_DEFAULT})
set(TOVAK_STATIC_DEPS_DIR "${PROJECT_SOURCE_DIR}/build/static-deps" CACHE PATH
    "where scripts/build_static_curl.sh keeps the static libcurl it builds")

if(NOT TOVAK_STATIC)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(ZLIB REQUIRED)
  function(tovak_self_contained target)
  endfunction()
  return()
endif()
if(NOT TOVAK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOVAK_STATIC cannot be combined with TOVAK_SANITIZE (the sanitizers' runtimes are shared)")
endif()

# A release is built from current libraries: each -dev package whose static
# library is bundled must be the newest apt's sources offer (the security
# archive included). The check names what is behind and stops the build,
# unless TOVAK_ALLOW_OUTDATED_LIBRARIES says to release it anyway. The
# packages' versions are compiled in (src/net/linked_libraries.cpp), so the
# summary and the metrics tell a rebuilt program from the one before.
option(TOVAK_ALLOW_OUTDATED_LIBRARIES
       "build a self-contained program even when apt offers newer versions of its libraries' packages" OFF)
set(tovak_bundled ${CMAKE_COMMAND} -E env CXX=${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}/scripts/bundled_libraries.sh)
execute_process(COMMAND ${tovak_bundled} packages
                OUTPUT_VARIABLE tovak_packages OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE tovak_result)
if(NOT tovak_result EQUAL 0)
  message(FATAL_ERROR "scripts/bundled_libraries.sh packages failed; see its output above")
endif()
set(tovak_check check)
if(TOVAK_ALLOW_OUTDATED_LIBRARIES)
  list(APPEND tovak_check --allow-behind)
endif()
execute_process(COMMAND ${tovak_bundled} ${tovak_check} RESULT_VARIABLE tovak_result)
if(NOT tovak_result EQUAL 0)
  message(FATAL_ERROR "the bundled libraries are not current (see above)")
endif()
set(TOVAK_BUNDLED_PACKAGE_DEFINITIONS "")
string(REPLACE "\n" ";" tovak_packages "${tovak_packages}")
foreach(line IN LISTS tovak_packages)
  string(REGEX MATCH "^([a-z0-9]+) ([^ ]+) ([^ ]+)$" tovak_match "${line}")
  if(NOT tovak_match)
    message(FATAL_ERROR "scripts/bundled_libraries.sh packages: unexpected line '${line}'")
  endif()
  string(TOUPPER "${CMAKE_MATCH_1}" tovak_library)
  list(APPEND TOVAK_BUNDLED_PACKAGE_DEFINITIONS "TOVAK_DEB_${tovak_library}=\"${CMAKE_MATCH_3}\"")
  message(STATUS "Bundled ${CMAKE_MATCH_1}: ${CMAKE_MATCH_2} ${CMAKE_MATCH_3}")
endforeach()
# A static program's code is mapped in 64 KiB windows around each page it
# runs, and a pass runs code all over it, so its size is its memory: the
# agent's own code is built for size (a pass's time is the TLS library's
# and the network's: -Os and -O2 differ by 0.3% in instructions), each
# function and datum in a section of its own so that the link keeps only
# what the program reaches.
add_compile_options(-Os -ffunction-sections -fdata-sections)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
set(ZLIB_USE_STATIC_LIBS TRUE)
find_package(ZLIB REQUIRED)
find_library(TOVAK_NGHTTP2_STATIC NAMES libnghttp2.a)
if(NOT TOVAK_NGHTTP2_STATIC)
  message(FATAL_ERROR "libnghttp2.a (package libnghttp2-dev) is missing: run scripts/setup.sh static")
endif()

# Builds (or finds, when this curl version was built before) the static libcurl.
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build_static_curl.sh ${TOVAK_STATIC_DEPS_DIR}
  OUTPUT_VARIABLE tovak_curl_out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE tovak_curl_result)
if(NOT tovak_curl_result EQUAL 0)
  message(FATAL_ERROR "scripts/build_static_curl.sh failed (${tovak_curl_result}); see its output above")
endif()
string(REGEX REPLACE ".*\n" "" TOVAK_CURL_PREFIX "${tovak_curl_out}")
if(NOT EXISTS ${TOVAK_CURL_PREFIX}/lib/libcurl.a)
  message(FATAL_ERROR "no libcurl.a under '${TOVAK_CURL_PREFIX}'")
endif()
message(STATUS "Static libcurl: ${TOVAK_CURL_PREFIX}")

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${TOVAK_CURL_PREFIX}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${TOVAK_CURL_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${TOVAK_NGHTTP2_STATIC};OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")

find_program(TOVAK_READELF readelf REQUIRED)

# tovak_self_contained(<target>): links the program as a static PIE and fails
# the build when the result still names an interpreter or a shared library.
# A static PIE has no dynamic symbol table: exported symbols (-rdynamic) would
# leave TLS relocations that glibc's static start-up cannot apply (it crashes
# in _dl_relocate_static_pie), so they are switched off here.
# The debug information of the bundled libraries (libcurl is compiled with
# dpkg-buildflags' -g) is left out; the symbol table stays.
function(tovak_self_contained target)
  target_link_options(${target} PRIVATE -static-pie -Wl,--strip-debug -Wl,-z,pack-relative-relocs -Wl,--gc-sections)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS OFF)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DREADELF=${TOVAK_READELF} -DPROGRAM=$<TARGET_FILE:${target}>
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckSelfContained.cmake
    VERBATIM)
endfunction()
