// The emulation on AVX-512 (F and DQ): eight doubles a vector and 32 registers. Built with
// -mavx512f -mavx512dq; run only where the processor has both.
#include "adpcm/kernels/x86_fma.hpp"

DRUVISK_X86_FMA_KERNEL(avx512, 512, 256, _mm256)
