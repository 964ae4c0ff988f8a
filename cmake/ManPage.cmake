# The manual pages, each generated from one section of the README so that the
# manual and the README never disagree: tovakagent-updater.bin(8) from the
# operator's manual, tovakagent-update-install(8) from the installer's manual.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Gzip-compressed as Debian wants it (-n: no time stamp, so the build is reproducible).
function(tovak_man_page name heading out_var)
  set(page ${PROJECT_BINARY_DIR}/man/${name}.8)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/markdown_to_man.py ${PROJECT_SOURCE_DIR}/README.md
            "${heading}" ${name} 8 ${TOVAK_VERSION} ${page}
    COMMAND gzip -9nf ${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/markdown_to_man.py
    COMMENT "Generating ${name}(8)"
    VERBATIM)
  set(${out_var} ${page} PARENT_SCOPE)
endfunction()
tovak_man_page(tovakagent-updater.bin "Operator's manual" TOVAK_MAN_PAGE)
tovak_man_page(tovakagent-update-install "Update installer's manual" TOVAK_INSTALLER_MAN_PAGE)
add_custom_target(man_page ALL DEPENDS ${TOVAK_MAN_PAGE}.gz ${TOVAK_INSTALLER_MAN_PAGE}.gz)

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
