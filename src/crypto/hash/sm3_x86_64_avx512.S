/* The SM3 compression engine for CPUs with AVX-512VL and BMI2: one-instruction
 * rotations and three-way xors in the message expansion. */
#define KO_SM3_AVX512 1
#include "sm3_x86_64.inc"
