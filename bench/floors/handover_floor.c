/* handover_floor RUNS [RATE]: one thread hands a token to a second, sleeping thread
   through a mutex and condition variable, and sleeps until the token comes back; RATE
   round trips per second (0: back to back). Prints the CPU microseconds per hand-over
   (half a round trip: one wake-up and one sleep) of this process: the price of each
   hand-over between threads that a run of the agent makes. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "common.h"

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static long turn = 0; /* even: the main thread's, odd: the other's */
static long last = 0;

static void* echo(void* arg) {
  pthread_mutex_lock(&mu);
  for (;;) {
    while (turn % 2 == 0 && turn < last) pthread_cond_wait(&cv, &mu);
    if (turn >= last) break;
    ++turn;
    pthread_cond_signal(&cv);
  }
  pthread_mutex_unlock(&mu);
  return arg;
}

int main(int argc, char** argv) {
  long runs = argc > 1 ? atol(argv[1]) : 10000;
  double rate = argc > 2 ? atof(argv[2]) : 0;
  if (runs <= 0) return 2;
  last = 2 * runs;
  pthread_t t;
  if (pthread_create(&t, NULL, echo, NULL) != 0) abort();
  int64_t period = rate > 0 ? (int64_t)(1e9 / rate) : 0;
  double self0 = cpu_us(RUSAGE_SELF);
  int64_t start = mono_ns();
  for (long i = 0; i < runs; ++i) {
    pace(start, period, i);
    pthread_mutex_lock(&mu);
    ++turn;
    pthread_cond_signal(&cv);
    while (turn % 2 == 1) pthread_cond_wait(&cv, &mu);
    pthread_mutex_unlock(&mu);
  }
  pthread_join(t, NULL);
  printf("handover runs=%ld rate=%g self_us=%.2f\n", runs, rate,
         (cpu_us(RUSAGE_SELF) - self0) / (2.0 * runs));
  return 0;
}
