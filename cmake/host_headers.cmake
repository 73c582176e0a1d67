# The cross build reads a few header-only libraries of the host's Debian packages through a folder
# of links that holds nothing else of the host's headers.
function(velkor_host_headers target)
  set(view ${CMAKE_BINARY_DIR}/host-include/${target})
  file(MAKE_DIRECTORY ${view})
  foreach(dir ${ARGN})
    file(CREATE_LINK /usr/include/${dir} ${view}/${dir} SYMBOLIC)
  endforeach()
  target_include_directories(${target} SYSTEM INTERFACE ${view})
endfunction()
