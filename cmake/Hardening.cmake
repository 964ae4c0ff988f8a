# Release builds (the package's) take Debian's hardening flags from
# dpkg-buildflags, every feature on: fortified functions, stack protector,
# read-only relocations bound at start (bindnow), position-independent code.
# Debug, test and sanitizer builds keep the compiler's defaults.
option(TOVAK_HARDENING "Debian's hardening flags (dpkg-buildflags) in Release builds" ON)
if(TOVAK_HARDENING AND CMAKE_BUILD_TYPE STREQUAL "Release" AND TOVAK_SANITIZE STREQUAL "")
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is missing: run scripts/setup.sh package, "
                        "or configure with -DTOVAK_HARDENING=OFF")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE TOVAK_DEB_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  # Debug information is stripped from the package anyway; it only slows the build.
  string(REGEX REPLACE "(^| )-g( |$)" " " TOVAK_DEB_CXXFLAGS "${TOVAK_DEB_CXXFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${TOVAK_DEB_CPPFLAGS} ${TOVAK_DEB_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${TOVAK_DEB_LDFLAGS}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${TOVAK_DEB_LDFLAGS}")
  message(STATUS "Hardening flags from dpkg-buildflags: ${TOVAK_DEB_CPPFLAGS} ${TOVAK_DEB_CXXFLAGS} ${TOVAK_DEB_LDFLAGS}")
endif()
