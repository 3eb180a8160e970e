// Which of the core's paths are built: the 16-byte ones where SSE2 is there
// (every x86-64 has it), the portable ones elsewhere. Defining TAMSO_NO_SIMD
// builds the portable ones on any machine, so that they can be tested too:
//   cmake -S . -B build-portable -DCMAKE_CXX_FLAGS=-DTAMSO_NO_SIMD
#pragma once

#if defined(__SSE2__) && !defined(TAMSO_NO_SIMD)
#define TAMSO_SSE2 1
#include <emmintrin.h>
#endif
