# Cross build for the SA-110 board: Debian's arm-linux-gnueabi toolchain, and
# qemu-arm to run what it builds on this machine (with the multiarch armel C
# library; never with -L, under which forked children crash).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
find_program(SA110_CROSS_CXX arm-linux-gnueabi-g++)
if(NOT SA110_CROSS_CXX)
  message(FATAL_ERROR "arm-linux-gnueabi-g++ missing: sudo apt-get install g++-arm-linux-gnueabi "
    "binutils-arm-linux-gnueabi")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The board's processor: ARMv4, ARM state only.
set(SA110_TARGET_FLAGS -mcpu=strongarm110 -marm)
