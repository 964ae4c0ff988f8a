# cmake -DREADELF=<readelf> -DPROGRAM=<file> -P CheckSelfContained.cmake
# Fails (and removes the program, so the next build links it again) when the
# program is not a static PIE: an ELF interpreter (PT_INTERP) or a NEEDED
# entry means it cannot start where Debian 12's libraries are missing.
execute_process(COMMAND ${READELF} -W --file-header --program-headers --dynamic ${PROGRAM}
                OUTPUT_VARIABLE elf RESULT_VARIABLE result)
set(faults "")
if(NOT result EQUAL 0)
  list(APPEND faults "readelf failed (${result})")
endif()
if(elf MATCHES "INTERP|program interpreter")
  list(APPEND faults "it has a program interpreter (PT_INTERP)")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${elf}")
if(needed)
  list(JOIN needed "; " needed)
  list(APPEND faults "it needs shared libraries: ${needed}")
endif()
if(NOT elf MATCHES "Type:[ ]+DYN")
  list(APPEND faults "it is not position-independent (ELF type is not DYN)")
endif()
if(faults)
  file(REMOVE ${PROGRAM})
  list(JOIN faults "; " faults)
  message(FATAL_ERROR "${PROGRAM} is not self-contained: ${faults}")
endif()
