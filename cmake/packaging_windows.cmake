# The Windows zip (`make windows-package`): the agent and its probe side by side, the client, and the
# README's Windows section.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS velkor wmifacts velkorctl RUNTIME DESTINATION .)

file(READ ${PROJECT_SOURCE_DIR}/README.md _readme)
string(FIND "${_readme}" "\n## Windows\n" _start)
if(_start EQUAL -1)
  message(FATAL_ERROR "README.md has no Windows section")
endif()
math(EXPR _start "${_start} + 1")
string(SUBSTRING "${_readme}" ${_start} -1 _section)
# Up to the next section of the same level, if one follows.
string(FIND "${_section}" "\n## " _end)
if(NOT _end EQUAL -1)
  string(SUBSTRING "${_section}" 0 ${_end} _section)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/README-windows.md "${_section}")
install(FILES ${CMAKE_BINARY_DIR}/README-windows.md DESTINATION . RENAME README.md)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME velkor)
set(CPACK_PACKAGE_VERSION ${VELKOR_VERSION})
set(CPACK_PACKAGE_FILE_NAME "velkor-${VELKOR_VERSION}-windows-x64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
