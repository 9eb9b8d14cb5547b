/* idle_floor: a process that has loaded libcurl (and, linked so, the C++ runtime) and
   initialised it, then waits; prints "ready" once set up. Its resident and private dirty
   memory are the floor of an idle agent. Ends on any signal. */
#include <curl/curl.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
