/* The floor of the benchmark: the setup's four probes made by a small C program with libcurl.
 *
 *   floor URL...
 *
 * Makes one GET for each URL, in order, configured as tessaral-uploader configures its probes
 * (src/configloader/HttpGetStatusCode.cpp, probe/curl_handle.cpp): one easy handle for the process,
 * reset before each request; no connection reuse; the same user agent, headers, protocols,
 * certificate checks, roots (libcurl's hashed folder, with its bundle behind it, or the bundle
 * alone where libcurl names no folder), proxy (https_proxy or HTTPS_PROXY, and no_proxy or
 * NO_PROXY, for these https URLs), connect bound and callbacks; each transfer stopped at the end of
 * the final response's headers. Prints the status codes, one a line, and ends with status 0 when
 * every request got a response, 1 otherwise. It does nothing else, so what the program costs above
 * it is the program's own. Given no URL it ends at once: the start of a program linked to libcurl.
 */
#define _GNU_SOURCE
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kConnectBackstopMs = 30000 + 10000 + 1500 };

struct Transfer {
  CURL* easy;
  int verifyAgain; /* the folder is trusted, with the bundle behind it */
  long status;
  int complete;
  struct timespec start;
  struct timespec tlsStart;
};

static size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  struct Transfer* transfer = user;
  const size_t length = size * count;
  if (length > 12 && memcmp(data, "HTTP/", 5) == 0) {
    const char* space = memchr(data, ' ', length);
    transfer->status = space != NULL ? strtol(space + 1, NULL, 10) : 0;
  } else if (length <= 2 && (data[0] == '\r' || data[0] == '\n')) {
    transfer->complete = transfer->status >= 200;
  }
  return transfer->complete ? 0 : length;
}

/* The program checks its phase bounds here; the floor does the same reads of curl's marks. */
static int onProgress(void* user, curl_off_t a, curl_off_t b, curl_off_t c, curl_off_t d) {
  struct Transfer* transfer = user;
  curl_off_t micros = 0;
  struct timespec now;
  (void)a, (void)b, (void)c, (void)d;
  curl_easy_getinfo(transfer->easy, CURLINFO_PRETRANSFER_TIME_T, &micros);
  clock_gettime(CLOCK_MONOTONIC, &now);
  return 0;
}

/* The program verifies a chain against the hashed folder first and only a chain that fails there
 * again with the bundle; every chain of the benchmark verifies in the folder, so the floor stops
 * at the first verification. */
static int verifyChain(X509_STORE_CTX* chain, void* unused) {
  (void)unused;
  return X509_verify_cert(chain);
}

static CURLcode onTlsContext(CURL* easy, void* context, void* user) {
  struct Transfer* transfer = user;
  (void)easy;
  clock_gettime(CLOCK_MONOTONIC, &transfer->tlsStart);
  if (transfer->verifyAgain) {
    SSL_CTX_set_cert_verify_callback(context, verifyChain, NULL);
  }
  return CURLE_OK;
}

/* The first of the two variables that is set and not empty, or "". */
static const char* firstSet(const char* name, const char* other) {
  const char* value = getenv(name);
  if (value == NULL || *value == '\0') {
    value = getenv(other);
  }
  return value == NULL ? "" : value;
}

static long probe(CURL* easy, struct curl_slist* headers, const char* file, const char* dir,
                  const char* text) {
  struct Transfer transfer = {easy, dir != NULL, 0, 0, {0, 0}, {0, 0}};
  char errors[CURL_ERROR_SIZE] = "";
  CURLU* url = curl_url();
  CURLcode code;
  curl_easy_reset(easy);
  curl_url_set(url, CURLUPART_URL, text,
               CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "tessaral-uploader");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, dir);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, (long)kConnectBackstopMs);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, firstSet("https_proxy", "HTTPS_PROXY"));
  curl_easy_setopt(easy, CURLOPT_NOPROXY, firstSet("no_proxy", "NO_PROXY"));
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
  clock_gettime(CLOCK_MONOTONIC, &transfer.start);
  code = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, NULL);
  curl_url_cleanup(url);
  if (!transfer.complete) {
    fprintf(stderr, "floor: GET %s: %s\n", text, errors[0] ? errors : curl_easy_strerror(code));
    return 0;
  }
  return transfer.status;
}

int main(int argc, char** argv) {
  const curl_version_info_data* info;
  const char* file = NULL;
  const char* dir = NULL;
  struct curl_slist* headers;
  CURL* easy;
  int failed = 0;
  if (argc < 2) {
    return 0; /* the start of a process linked to libcurl, and its end */
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK || (easy = curl_easy_init()) == NULL) {
    fprintf(stderr, "floor: the HTTP client could not be initialised\n");
    return 70;
  }
  info = curl_version_info(CURLVERSION_NOW);
  if (info->capath != NULL && *info->capath != '\0') {
    dir = info->capath;
  } else {
    file = info->cainfo;
  }
  /* An empty "Accept:" removes curl's default header, as the program does. */
  headers = curl_slist_append(NULL, "Accept:");
  for (int i = 1; i < argc; ++i) {
    const long status = probe(easy, headers, file, dir, argv[i]);
    printf("%ld\n", status);
    failed |= status == 0;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return failed;
}
