// Two small samples for the ARMv4 check.  Both hold the long multiplies and
// halfword transfers that ARMv4 brought (the SA-110 has them all); the second
// also holds one CLZ, an ARMv5 instruction, written as its encoding since the
// assembler rightly refuses it for this processor.
#ifdef WITH_CLZ
#define NEWER_INSTRUCTION ".inst 0xe16f0f11\n"  // clz r0, r1
#else
#define NEWER_INSTRUCTION ""
#endif
__asm__(
    ".text\n.arm\n.global armv4_sample\narmv4_sample:\n"
    "  umull r0, r1, r2, r3\n  umlal r0, r1, r2, r3\n"
    "  smull r0, r1, r2, r3\n  smlal r0, r1, r2, r3\n"
    "  ldrh r0, [r1]\n  ldrsb r0, [r1]\n  strh r0, [r1]\n  mulne r0, r1, r2\n" NEWER_INSTRUCTION
    "  mov pc, lr\n");
