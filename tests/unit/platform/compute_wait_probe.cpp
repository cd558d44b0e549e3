// A fresh process with the platform layer and OpenMP: with OMP_DISPLAY_ENV=VERBOSE, OpenMP prints
// the settings it took from the environment when it starts, before `main`.
#include <omp.h>

int main() {
  return omp_get_max_threads() > 0 ? 0 : 1;
}
