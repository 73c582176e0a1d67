# Asio's configuration, on one target that every user of Asio links. Asio settles some choices from
# what was declared before its first header (the standard library's aligned allocation, pthreads
# under mingw-w64, coroutines under clang), so two files of one program could disagree on a type's
# layout; here every choice is fixed, and a file may include Asio first or last.
find_package(Threads REQUIRED)
add_library(asio_config INTERFACE)
target_compile_definitions(asio_config INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                           ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
target_link_libraries(asio_config INTERFACE Threads::Threads)
# A coroutine frame comes from aligned_alloc inside Asio's operator new and goes back through its
# operator delete, which frees it; g++ 12, seeing only the first inlined, calls the pair mismatched.
target_compile_options(asio_config INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
if(WIN32)
  # Asio is header-only: the native copy serves mingw-w64 too, seen through a folder that holds
  # nothing else of the host's headers.
  set(ASIO_VIEW ${CMAKE_BINARY_DIR}/asio-include)
  file(MAKE_DIRECTORY ${ASIO_VIEW})
  file(CREATE_LINK /usr/include/asio.hpp ${ASIO_VIEW}/asio.hpp SYMBOLIC)
  file(CREATE_LINK /usr/include/asio ${ASIO_VIEW}/asio SYMBOLIC)
  target_include_directories(asio_config SYSTEM INTERFACE ${ASIO_VIEW})
  # windows.h without winsock.h, so that it may come before or after Asio's winsock2.h.
  target_compile_definitions(asio_config INTERFACE ASIO_HAS_PTHREADS=1 _WIN32_WINNT=0x0A00
                             WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(asio_config INTERFACE ws2_32 mswsock)
else()
  target_compile_definitions(asio_config INTERFACE ASIO_HAS_STD_ALIGNED_ALLOC=1)
endif()
