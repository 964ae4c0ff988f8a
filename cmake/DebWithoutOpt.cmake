# Run by CPack after it has built the .deb: takes ./opt/ out of the package's
# directory list (see deb_without_dirs.py).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_TOVAK_PYTHON} ${CPACK_TOVAK_SOURCE_DIR}/cmake/deb_without_dirs.py ${package} ./opt/
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
