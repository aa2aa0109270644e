# The board binary for the SA-110: Debian's arm-linux-gnueabi compiler with
# glibc's headers, linked statically against klibc and an ARMv4 libgcc, so that
# every instruction in it is ARMv4 and it needs nothing on the board but a
# Linux kernel with the EABI.  CMakeLists.txt fetches klibc and sets the link
# rule; board/abi.h says what bridges the two C libraries.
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
# Always with the board's own processor model: without -cpu, qemu-arm (or
# binfmt) runs the binary on a permissive newer CPU.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu sa1110)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The compiler's own checks would link against glibc; only libraries are tried.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(SA110_TARGET_FLAGS -mcpu=strongarm110 -marm -fno-pie)
set(SA110_BOARD ON CACHE BOOL "The static klibc board binary" FORCE)
