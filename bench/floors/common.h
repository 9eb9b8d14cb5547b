/* Shared helpers of the floor programs: CPU time of this process and pacing. */
#ifndef TAVIRO_BENCH_FLOORS_COMMON_H
#define TAVIRO_BENCH_FLOORS_COMMON_H

#include <stdint.h>
#include <sys/resource.h>
#include <time.h>

/* User + system CPU microseconds of this process (who = RUSAGE_SELF) or of its reaped
   children (RUSAGE_CHILDREN). */
static inline double cpu_us(int who) {
  struct rusage u;
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

static inline int64_t mono_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Sleeps until `start_ns + i * period_ns` (CLOCK_MONOTONIC); period 0: no pacing. The
   loop then runs at the same rate as the agent's workload, with the same cold caches
   between runs, instead of a tight loop that keeps everything hot. */
static inline void pace(int64_t start_ns, int64_t period_ns, long i) {
  if (period_ns <= 0) return;
  int64_t at = start_ns + period_ns * i;
  struct timespec ts = {(time_t)(at / 1000000000), (long)(at % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, 0) != 0) {
  }
}

#endif
