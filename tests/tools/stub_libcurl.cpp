// Stand-ins for libcurl.so.4 that the probe must refuse, each built into a
// folder of its own and found through LD_LIBRARY_PATH:
//   without STUB_ALL_FUNCTIONS: a library that lacks every curl function;
//   with it: every function the probe looks up, but a library that reports
//   version 7.74.0, older than the probe needs.
// None of the functions is ever called beyond curl_version_info.

#ifdef STUB_ALL_FUNCTIONS

// The leading members of curl_version_info_data, which is all the probe reads.
struct StubVersionInfo {
  int age;
  const char* version;
  unsigned int version_num;
};

extern "C" {

const StubVersionInfo* curl_version_info(int) {
  static const StubVersionInfo info{0, "7.74.0", 0x074a00};
  return &info;
}

#define STUB(name) \
  int name() {     \
    return 0;      \
  }
STUB(curl_global_init)
STUB(curl_easy_init)
STUB(curl_easy_setopt)
STUB(curl_easy_perform)
STUB(curl_easy_getinfo)
STUB(curl_easy_cleanup)
STUB(curl_easy_reset)
STUB(curl_easy_strerror)
STUB(curl_slist_append)
STUB(curl_slist_free_all)
STUB(curl_url)
STUB(curl_url_dup)
STUB(curl_url_set)
STUB(curl_url_get)
STUB(curl_url_cleanup)
STUB(curl_url_strerror)
STUB(curl_free)
#undef STUB
}

#else

extern "C" int not_curl() {
  return 0;
}

#endif
