/* post_floor URL RUNS [RATE]: POSTs of a 200-byte JSON body on one libcurl easy handle
   (so one kept-alive connection), RATE per second (0: back to back). Prints the CPU
   microseconds per POST of this process; fails when an answer is not 2xx. */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common.h"

static size_t discard(char* data, size_t size, size_t n, void* user) {
  (void)data;
  (void)user;
  return size * n;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: post_floor URL RUNS [RATE]\n");
    return 2;
  }
  const char* url = argv[1];
  long runs = atol(argv[2]);
  double rate = argc > 3 ? atof(argv[3]) : 0;
  char body[201];
  /* The shape of a result: two UUIDs, an ID, a time and a status, padded to 200 bytes. */
  snprintf(body, sizeof body,
           "{\"SubjectID\":\"0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11\",\"CheckID\":"
           "\"9c0e6f3a-1b2d-4e5f-8a7b-000000000001\",\"ID\":\"18a2b3c4-d5e6-4f70-8192-a3b4c5d6e7f8\","
           "\"Time\":\"2026-01-01T00:00:00.123456789Z\",\"Status\":1}");
  size_t len = strlen(body);
  while (len < 200) body[len++] = ' ';
  body[200] = '\0';

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  struct curl_slist* headers = curl_slist_append(NULL, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 200L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  /* An https:// URL is verified against SSL_CERT_FILE when set, as the agent does. */
  const char* ca_file = getenv("SSL_CERT_FILE");
  if (ca_file != NULL && *ca_file != '\0') curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);

  long failed = 0;
  for (int i = 0; i < 50; ++i) curl_easy_perform(curl); /* warm-up, connection open */
  int64_t period = rate > 0 ? (int64_t)(1e9 / rate) : 0;
  double self0 = cpu_us(RUSAGE_SELF);
  int64_t start = mono_ns();
  for (long i = 0; i < runs; ++i) {
    pace(start, period, i);
    long code = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code >= 300) {
      ++failed;
    }
  }
  double wall = (mono_ns() - start) / 1e3;
  long connects = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  printf("post runs=%ld rate=%g failed=%ld self_us=%.1f wall_us=%.1f\n", runs, rate, failed,
         (cpu_us(RUSAGE_SELF) - self0) / runs, wall / runs);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return failed == 0 ? 0 : 1;
}
