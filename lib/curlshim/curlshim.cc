// libcurl, loaded when the first HTTP request is made rather than when the
// program starts. libcurl and the two dozen libraries it pulls in would
// otherwise cost every command, `--help` included, several milliseconds of
// dynamic linking. Code uses <curl/curl.h> as usual; these definitions take
// the place of the library's and forward to it once loaded.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

struct API {
  void* handle = nullptr;
#define TOVRA_CURL_FN(name) decltype(&::name) name = nullptr;
#include "lib/curlshim/functions.inc"
#undef TOVRA_CURL_FN
};

const API& api() {
  static API a;
  static std::once_flag once;
  std::call_once(once, [] {
    // Lazily bound: of the libraries behind it, those built without -z now
    // then resolve a function on its first call instead of all on loading.
    a.handle = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (!a.handle) return;
#define TOVRA_CURL_FN(name)                                             \
  a.name = reinterpret_cast<decltype(&::name)>(dlsym(a.handle, #name)); \
  if (!a.name) {                                                        \
    dlclose(a.handle);                                                  \
    a = API{};                                                          \
    return;                                                             \
  }
#include "lib/curlshim/functions.inc"
#undef TOVRA_CURL_FN
  });
  return a;
}

// Options and info values are a long, a pointer or a curl_off_t; on the ABIs
// this program runs on all of them travel in one integer register, so one
// pointer-sized word carries any of them through.
static_assert(sizeof(void*) == sizeof(long) && sizeof(void*) == sizeof(curl_off_t));

}  // namespace

// curl.h gives these functions an enum as their last named parameter, which clang warns that
// va_start may not take: curl's enums are int-sized, so no promotion changes them.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
extern "C" {

CURLcode curl_global_init(long flags) {
  return api().curl_global_init ? api().curl_global_init(flags) : CURLE_FAILED_INIT;
}
void curl_global_cleanup(void) {
  if (api().curl_global_cleanup) api().curl_global_cleanup();
}
CURL* curl_easy_init(void) { return api().curl_easy_init ? api().curl_easy_init() : nullptr; }
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return api().curl_easy_setopt ? api().curl_easy_setopt(curl, option, arg) : CURLE_FAILED_INIT;
}
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return api().curl_easy_getinfo ? api().curl_easy_getinfo(curl, info, arg) : CURLE_FAILED_INIT;
}
CURLcode curl_easy_perform(CURL* curl) {
  return api().curl_easy_perform ? api().curl_easy_perform(curl) : CURLE_FAILED_INIT;
}
void curl_easy_cleanup(CURL* curl) {
  if (api().curl_easy_cleanup) api().curl_easy_cleanup(curl);
}
void curl_easy_reset(CURL* curl) {
  if (api().curl_easy_reset) api().curl_easy_reset(curl);
}
CURLcode curl_easy_pause(CURL* curl, int bitmask) {
  return api().curl_easy_pause ? api().curl_easy_pause(curl, bitmask) : CURLE_FAILED_INIT;
}
const char* curl_easy_strerror(CURLcode code) {
  return api().curl_easy_strerror ? api().curl_easy_strerror(code)
                                  : "libcurl.so.4 could not be loaded";
}
char* curl_easy_escape(CURL* curl, const char* string, int length) {
  return api().curl_easy_escape ? api().curl_easy_escape(curl, string, length) : nullptr;
}
char* curl_easy_unescape(CURL* curl, const char* string, int length, int* outlength) {
  return api().curl_easy_unescape ? api().curl_easy_unescape(curl, string, length, outlength)
                                  : nullptr;
}
void curl_free(void* p) {
  if (api().curl_free) api().curl_free(p);
}
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return api().curl_slist_append ? api().curl_slist_append(list, data) : nullptr;
}
void curl_slist_free_all(struct curl_slist* list) {
  if (api().curl_slist_free_all) api().curl_slist_free_all(list);
}
CURLM* curl_multi_init(void) { return api().curl_multi_init ? api().curl_multi_init() : nullptr; }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* e) {
  return api().curl_multi_add_handle ? api().curl_multi_add_handle(m, e) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* e) {
  return api().curl_multi_remove_handle ? api().curl_multi_remove_handle(m, e)
                                        : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return api().curl_multi_perform ? api().curl_multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int ms, int* ret) {
  return api().curl_multi_poll ? api().curl_multi_poll(m, extra, n, ms, ret) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_wait(CURLM* m, struct curl_waitfd extra[], unsigned int n, int ms, int* ret) {
  return api().curl_multi_wait ? api().curl_multi_wait(m, extra, n, ms, ret) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_wakeup(CURLM* m) {
  return api().curl_multi_wakeup ? api().curl_multi_wakeup(m) : CURLM_INTERNAL_ERROR;
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return api().curl_multi_info_read ? api().curl_multi_info_read(m, left) : nullptr;
}
CURLMcode curl_multi_cleanup(CURLM* m) {
  return api().curl_multi_cleanup ? api().curl_multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}
const char* curl_multi_strerror(CURLMcode code) {
  return api().curl_multi_strerror ? api().curl_multi_strerror(code)
                                   : "libcurl.so.4 could not be loaded";
}
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return api().curl_multi_setopt ? api().curl_multi_setopt(m, option, arg) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"
#ifdef __clang__
#pragma clang diagnostic pop
#endif
