// The emulation on AVX2 with fused multiply-add: four doubles a vector. Built with -mavx2 -mfma;
// run only where the processor has both.
#include "adpcm/kernels/x86_fma.hpp"

DRUVISK_X86_FMA_KERNEL(avx2_fma, 256, 128, _mm)
