/* exit_floor THREADS: starts THREADS threads with 256 KiB stacks that each wait on a
   condition variable, prints "ready", and calls _exit(0) once a byte arrives on standard
   input. The time from that byte to the process's end, taken by the caller, is the
   kernel's floor for ending a process of that many threads. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;

static void* wait_forever(void* arg) {
  pthread_mutex_lock(&mu);
  for (;;) pthread_cond_wait(&cv, &mu);
  return arg;
}

int main(int argc, char** argv) {
  long threads = argc > 1 ? atol(argv[1]) : 1000;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  for (long i = 0; i < threads; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, wait_forever, NULL) != 0) abort();
  }
  usleep(200 * 1000); /* every thread asleep in its wait */
  printf("ready\n");
  fflush(stdout);
  char c;
  if (read(0, &c, 1) < 0) return 1;
  _exit(0);
}
