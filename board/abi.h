// The board's C library bridge: what the unit needs beyond klibc.
//
// The board binary is linked statically against klibc, the only C library at
// hand whose every instruction is ARMv4, while the unit is compiled against
// the cross toolchain's (glibc's) headers like every other build.  Where the
// two disagree, or klibc lacks a call, this module supplies the symbol the
// unit's objects ask for, with glibc's meaning:
//
//   semget, semop       System V semaphores.  klibc has no System V IPC; these
//                       go straight to the kernel's EABI system calls.
//   tcgetattr,          glibc's struct termios (NCCS 32, with speed fields) is
//   tcsetattr           not the kernel's (NCCS 19), and klibc's functions take
//                       the kernel's.  These convert, through the TCGETS and
//                       TCSETS/TCSETSW/TCSETSF ioctls.
//   __errno_location    glibc's headers read errno through it; klibc keeps
//                       errno as a plain variable, which its system calls set.
//   signal              glibc's headers call signal(); klibc's (bsd_signal)
//                       passes one record as the new and the old action,
//                       which qemu-user mishandles.  This one calls
//                       rt_sigaction itself, with the two apart (a handler
//                       that stays installed, calls restarted).
//
// Nothing else: every other call of the unit (open, fcntl, read, write, pipe,
// fork, sleep, printf, puts, perror, fflush, exit, memset, memcpy) means the
// same in both and comes from klibc as it is.  The full list of what the
// unit's objects may ask for is checked by the build (tests/board_symbols.txt).
//
// Built only for the board; no other build links it.
#pragma once
