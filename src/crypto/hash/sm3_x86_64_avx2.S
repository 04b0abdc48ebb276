/* The SM3 compression engine for CPUs with AVX2 and BMI2. */
#include "sm3_x86_64.inc"
