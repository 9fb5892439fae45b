# What both macOS toolchains share: the pinned Zig's `zig c++` for
# `zig_target` (cmake/zig: its own libc++, linked statically, and macOS's
# headers), so that the executables need no library but the system's.
set(CMAKE_SYSTEM_NAME Darwin)
set(zig ${CMAKE_CURRENT_LIST_DIR}/zig/${zig_target})
set(CMAKE_C_COMPILER ${zig}-cc)
set(CMAKE_CXX_COMPILER ${zig}-c++)
set(CMAKE_AR ${zig}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${zig}-ranlib CACHE FILEPATH "")
# No Apple SDK here: Zig brings the headers and needs no sysroot.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
