// libzip, loaded when the first archive is opened rather than when the program
// starts: it brings libcrypto, libbz2 and libz as shared libraries, whose
// dynamic linking every command, `--help` included, would otherwise pay for.
// Code uses <zip.h> as usual; these definitions take the place of the
// library's and forward to it once loaded.
#include <dlfcn.h>
#include <zip.h>

#include <mutex>

namespace {

struct API {
  void* handle = nullptr;
#define TOVRA_ZIP_FN(name) decltype(&::name) name = nullptr;
#include "lib/zipshim/functions.inc"
#undef TOVRA_ZIP_FN
};

const API& api() {
  static API a;
  static std::once_flag once;
  std::call_once(once, [] {
    // Lazily bound: of the libraries behind it, those built without -z now
    // then resolve a function on its first call instead of all on loading.
    a.handle = dlopen("libzip.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (!a.handle) return;
#define TOVRA_ZIP_FN(name)                                              \
  a.name = reinterpret_cast<decltype(&::name)>(dlsym(a.handle, #name)); \
  if (!a.name) {                                                        \
    dlclose(a.handle);                                                  \
    a = API{};                                                          \
    return;                                                             \
  }
#include "lib/zipshim/functions.inc"
#undef TOVRA_ZIP_FN
  });
  return a;
}

constexpr const char* kNotLoaded = "libzip.so.4 could not be loaded";

}  // namespace

extern "C" {

// An error that no call has filled yet must read as one even without the
// library, so that the caller can report why opening failed.
void zip_error_init(zip_error_t* error) {
  if (api().zip_error_init) return api().zip_error_init(error);
  error->zip_err = ZIP_ER_INTERNAL;
  error->sys_err = 0;
  error->str = nullptr;
}
void zip_error_fini(zip_error_t* error) {
  if (api().zip_error_fini) api().zip_error_fini(error);
}
const char* zip_error_strerror(zip_error_t* error) {
  return api().zip_error_strerror ? api().zip_error_strerror(error) : kNotLoaded;
}
zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t len, int freep,
                                       zip_error_t* error) {
  return api().zip_source_buffer_create ? api().zip_source_buffer_create(data, len, freep, error)
                                        : nullptr;
}
void zip_source_free(zip_source_t* source) {
  if (api().zip_source_free) api().zip_source_free(source);
}
zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
  return api().zip_open_from_source ? api().zip_open_from_source(source, flags, error) : nullptr;
}
void zip_discard(zip_t* za) {
  if (api().zip_discard) api().zip_discard(za);
}
zip_error_t* zip_get_error(zip_t* za) { return api().zip_get_error(za); }
zip_int64_t zip_get_num_entries(zip_t* za, zip_flags_t flags) {
  return api().zip_get_num_entries(za, flags);
}
const char* zip_get_name(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  return api().zip_get_name(za, index, flags);
}
int zip_file_get_external_attributes(zip_t* za, zip_uint64_t index, zip_flags_t flags,
                                     zip_uint8_t* system, zip_uint32_t* attributes) {
  return api().zip_file_get_external_attributes(za, index, flags, system, attributes);
}
zip_file_t* zip_fopen_index(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  return api().zip_fopen_index(za, index, flags);
}
zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t n) {
  return api().zip_fread(file, buffer, n);
}
zip_error_t* zip_file_get_error(zip_file_t* file) { return api().zip_file_get_error(file); }
int zip_fclose(zip_file_t* file) { return api().zip_fclose(file); }

}  // extern "C"
