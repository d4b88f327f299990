# Cross-compiles for 64-bit Windows with MinGW-w64 (POSIX threads flavour).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The header-only libraries (fmt in header-only mode, nlohmann-json) come
# from the host's include tree, one folder each, so no other host header
# leaks into the Windows build.
set(WREN_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${WREN_HOST_HEADERS})
foreach(lib fmt nlohmann)
  if(NOT EXISTS ${WREN_HOST_HEADERS}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${WREN_HOST_HEADERS}/${lib} SYMBOLIC)
  endif()
endforeach()
include_directories(SYSTEM ${WREN_HOST_HEADERS})
