# Cross build for macOS with zig, which carries clang, a Mach-O linker and the macOS headers and
# libraries. Included by zig-macos-aarch64.cmake and zig-macos-x86_64.cmake, which name the
# target; zig must be on the PATH (tools/zig installs it):
#   cmake -S . -B build-macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos-aarch64.cmake \
#         -DSPLICANT_TESTS=OFF
# What is built is only linked here, never run: no macOS machine takes part.
set(CMAKE_SYSTEM_NAME Darwin)

# zig c++ takes its target as arguments, and CMake a compiler as one program: the scripts in
# zig/ are that program, one per target.
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/${SPLICANT_ZIG_TARGET}-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/ar CACHE FILEPATH "zig's archiver")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/ranlib CACHE FILEPATH "zig's ranlib")

# Nothing is looked for on the build machine but programs.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
