/* The benchmark's libcurl client: what a small program using libcurl as it comes does.
 *
 *   client URL...
 *
 * Makes one GET for each URL, in order, each with a new easy handle (and so its own connection)
 * and libcurl's defaults otherwise: the trusted roots are CURLOPT_CAINFO and CURLOPT_CAPATH as
 * libcurl was built, and the proxy variables are read as libcurl reads them. Prints each status
 * code on a line; ends with status 0 when every request got a response, 1 otherwise. */
#include <curl/curl.h>
#include <stdio.h>

static size_t discard(char* data, size_t size, size_t count, void* user) {
  (void)data, (void)user;
  return size * count;
}

int main(int argc, char** argv) {
  int failed = 0;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    fprintf(stderr, "client: libcurl could not be initialised\n");
    return 70;
  }
  for (int i = 1; i < argc; ++i) {
    CURL* easy = curl_easy_init();
    long status = 0;
    CURLcode code = CURLE_FAILED_INIT;
    if (easy != NULL) {
      curl_easy_setopt(easy, CURLOPT_URL, argv[i]);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
      code = curl_easy_perform(easy);
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(easy);
    }
    if (code != CURLE_OK) {
      fprintf(stderr, "client: GET %s: %s\n", argv[i], curl_easy_strerror(code));
    }
    printf("%ld\n", status);
    failed |= code != CURLE_OK;
  }
  curl_global_cleanup();
  return failed;
}
