// Fuzzes the count of a reply's items against the parser: any bytes give a count, and bytes
// the parser takes never make more items than were counted, so that no reply the check lets
// pass costs more than it was counted at. The messages are the well-known ones with lists,
// maps, packed numbers, enums and nesting. The verdict is a line for each: the count, and what
// parsing made.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "cli/internal/client/grpchelper/reply_items.h"
#include "tests/fuzz/verdict.h"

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

void agrees(std::string_view bytes, const pb::Message& prototype, std::string& verdict) {
  std::size_t counted = tovra::client::grpchelper::CountReplyItems(
      bytes, *prototype.GetDescriptor(), std::numeric_limits<std::size_t>::max());
  // A count that stops stops past its bound.
  if (counted > 3 &&
      tovra::client::grpchelper::CountReplyItems(bytes, *prototype.GetDescriptor(), 3) != 4)
    tests::fuzz::Broken("a count past its bound that stops elsewhere");
  verdict += std::string(prototype.GetDescriptor()->name()) + ": " + std::to_string(counted) +
             " counted, ";
  std::unique_ptr<pb::Message> m(prototype.New());
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    verdict += "not parsed\n";
    return;
  }
  std::size_t n = made(*m);
  if (n > counted)
    tests::fuzz::Broken(std::to_string(n) + " made of " + std::to_string(counted) + " counted");
  verdict += std::to_string(n) + " made\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string verdict;
  agrees(bytes, pb::ListValue::default_instance(), verdict);
  agrees(bytes, pb::Struct::default_instance(), verdict);
  agrees(bytes, pb::SourceCodeInfo::default_instance(), verdict);
  agrees(bytes, pb::FileDescriptorSet::default_instance(), verdict);
  tests::fuzz::Verdict(verdict);
  return 0;
}
