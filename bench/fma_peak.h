#pragma once
// GFLOP/s of a plain multiply-add loop on this core for a kernel set ("avx512f", "avx2+fma",
// "generic"); the best of a few rounds, so that a busy machine's interruptions weigh less.
double fma_peak_gflops(const char* kernels);
