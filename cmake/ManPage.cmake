# tovakagent-updater.bin(8), generated from the README's operator section so
# that the manual and the README never disagree.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Gzip-compressed as Debian wants it (-n: no time stamp, so the build is reproducible).
set(TOVAK_MAN_PAGE ${PROJECT_BINARY_DIR}/man/tovakagent-updater.bin.8)
add_custom_command(
  OUTPUT ${TOVAK_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/markdown_to_man.py ${PROJECT_SOURCE_DIR}/README.md
          "Operator's manual" tovakagent-updater.bin 8 ${TOVAK_VERSION} ${TOVAK_MAN_PAGE}
  COMMAND gzip -9nf ${TOVAK_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/markdown_to_man.py
  COMMENT "Generating tovakagent-updater.bin(8)"
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${TOVAK_MAN_PAGE}.gz)

# The same section as the operators' README in /usr/share/doc, compressed.
set(TOVAK_DOC_README ${PROJECT_BINARY_DIR}/doc/README.md)
add_custom_command(
  OUTPUT ${TOVAK_DOC_README}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/markdown_to_man.py --markdown ${PROJECT_SOURCE_DIR}/README.md
          "Operator's manual" "TovakAgent Updater: operator's manual" ${TOVAK_DOC_README}
  COMMAND gzip -9nf ${TOVAK_DOC_README}
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/markdown_to_man.py
  COMMENT "Generating the operators' README"
  VERBATIM)
add_custom_target(doc_readme ALL DEPENDS ${TOVAK_DOC_README}.gz)
