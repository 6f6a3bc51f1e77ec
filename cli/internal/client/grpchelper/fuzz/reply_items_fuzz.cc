// Fuzzes the count of a reply's items against the parser: any bytes give a count, and bytes
// the parser takes never make more items than were counted, so that no reply the check lets
// pass costs more than it was counted at. The messages are the well-known ones with lists,
// maps, packed numbers, enums and nesting.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>

#include "cli/internal/client/grpchelper/reply_items.h"

namespace {

namespace pb = google::protobuf;

// What parsing made: each message within `m`, each element of its lists and each unknown field.
std::size_t made(const pb::Message& m) {
  std::size_t n = static_cast<std::size_t>(m.GetReflection()->GetUnknownFields(m).field_count());
  std::vector<const pb::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    bool message = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
    if (!f->is_repeated()) {
      if (message) n += 1 + made(m.GetReflection()->GetMessage(m, f));
      continue;
    }
    int size = m.GetReflection()->FieldSize(m, f);
    n += static_cast<std::size_t>(size);
    if (message)
      for (int i = 0; i < size; ++i) n += made(m.GetReflection()->GetRepeatedMessage(m, f, i));
  }
  return n;
}

void agrees(std::string_view bytes, const pb::Message& prototype) {
  std::size_t counted = tovra::client::grpchelper::CountReplyItems(
      bytes, *prototype.GetDescriptor(), std::numeric_limits<std::size_t>::max());
  // A count that stops stops past its bound.
  if (counted > 3 &&
      tovra::client::grpchelper::CountReplyItems(bytes, *prototype.GetDescriptor(), 3) != 4)
    std::abort();
  std::unique_ptr<pb::Message> m(prototype.New());
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  if (made(*m) > counted) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  agrees(bytes, pb::ListValue::default_instance());
  agrees(bytes, pb::Struct::default_instance());
  agrees(bytes, pb::SourceCodeInfo::default_instance());
  agrees(bytes, pb::FileDescriptorSet::default_instance());
  return 0;
}
