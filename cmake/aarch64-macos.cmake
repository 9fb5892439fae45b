# macOS on Apple silicon (arm64), cross-compiled with the pinned Zig. Zig's
# linker signs the executables ad hoc, as Apple silicon requires of anything
# it runs.
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(zig_target aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
