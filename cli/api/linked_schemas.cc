#include "cli/api/linked_schemas.h"

#include <google/protobuf/generated_message_reflection.h>

#include <mutex>

namespace {

using Table = google::protobuf::internal::DescriptorTable;

}  // namespace

// The linker's bounds of the section that cmake/defer_schema.cmake fills, one
// entry per linked schema file; weak, for a program that links none.
extern "C" {
extern const Table* const __start_tovra_schemas[] __attribute__((weak, visibility("hidden")));
extern const Table* const __stop_tovra_schemas[] __attribute__((weak, visibility("hidden")));
}

namespace tovra::api {

void RegisterLinkedSchemas() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const Table* const* t = __start_tovra_schemas; t != __stop_tovra_schemas; ++t)
      google::protobuf::internal::AddDescriptorsRunner{*t};
  });
}

}  // namespace tovra::api
