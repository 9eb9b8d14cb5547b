/* thread_floor RUNS: pthread_create + pthread_join of a thread that does nothing, with
   the default attributes. Prints the CPU microseconds per thread of this process. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "common.h"

static void* nothing(void* arg) { return arg; }

int main(int argc, char** argv) {
  long runs = argc > 1 ? atol(argv[1]) : 10000;
  if (runs <= 0) return 2;
  double self0 = cpu_us(RUSAGE_SELF);
  for (long i = 0; i < runs; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, nothing, NULL) != 0) abort();
    pthread_join(t, NULL);
  }
  printf("thread runs=%ld self_us=%.1f\n", runs, (cpu_us(RUSAGE_SELF) - self0) / runs);
  return 0;
}
