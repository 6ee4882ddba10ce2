# Toolchain for a 32-bit x86 build on an x86_64 Debian machine with g++-multilib:
#   cmake -S . -B build32 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
# GoogleTest is built from Debian's packaged sources, since the packaged libraries are
# 64-bit only. Benchmarks stay out of this build.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(MARL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build")
set(MARL_BENCH OFF CACHE BOOL "Build the benchmarks")
