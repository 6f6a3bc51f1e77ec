#include "cli/internal/client/grpchelper/reply_items.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tovra::client::grpchelper {
namespace {

namespace pb = google::protobuf;
using Wire = pb::internal::WireFormatLite;

// Deeper than the parser follows messages within messages (100 levels): bytes nested deeper
// are refused by it.
constexpr int kMaxNesting = 128;

class ItemCount {
 public:
  explicit ItemCount(std::size_t stopPast) : stopPast_(stopPast) {}
  std::size_t items() const { return items_; }

  enum class Outcome { whole, malformed, tooMany };

  // Counts the fields up to the end of `in` (or its current limit).
  Outcome message(pb::io::CodedInputStream& in, const pb::Descriptor& type, int depth) {
    for (;;) {
      std::uint32_t tag = in.ReadTag();
      if (tag == 0) return in.ConsumedEntireMessage() ? Outcome::whole : Outcome::malformed;
      const pb::FieldDescriptor* field = type.FindFieldByNumber(Wire::GetTagFieldNumber(tag));
      Wire::WireType wire = Wire::GetTagWireType(tag);
      Outcome o = Outcome::whole;
      if (!field) {
        // Kept among the unknown fields, each a record of its own.
        o = take(1) ? skip(in, tag) : Outcome::tooMany;
      } else if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE &&
                 wire == Wire::WIRETYPE_LENGTH_DELIMITED) {
        // A map's entry holds its value whether or not the bytes give one.
        bool valued = field->is_map() && field->message_type()->map_value()->cpp_type() ==
                                             pb::FieldDescriptor::CPPTYPE_MESSAGE;
        o = take(valued ? 2 : 1) ? nested(in, *field->message_type(), depth) : Outcome::tooMany;
      } else if (field->is_repeated() && wire == Wire::WIRETYPE_LENGTH_DELIMITED &&
                 field->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
        o = packed(in, *field);
      } else if (field->is_repeated() || wire != wireTypeOf(*field)) {
        // An element of a list, or a field whose wire type is not its own, which the parser
        // keeps as an unknown field.
        o = take(1) ? skip(in, tag) : Outcome::tooMany;
      } else {
        o = skip(in, tag);
      }
      if (o != Outcome::whole) return o;
    }
  }

 private:
  static Wire::WireType wireTypeOf(const pb::FieldDescriptor& field) {
    return Wire::WireTypeForFieldType(static_cast<Wire::FieldType>(field.type()));
  }

  bool take(std::size_t n) {
    if (n > stopPast_ - items_) {
      items_ = stopPast_ + 1;
      return false;
    }
    items_ += n;
    return true;
  }

  static Outcome skip(pb::io::CodedInputStream& in, std::uint32_t tag) {
    return Wire::SkipField(&in, tag) ? Outcome::whole : Outcome::malformed;
  }

  Outcome nested(pb::io::CodedInputStream& in, const pb::Descriptor& type, int depth) {
    if (depth >= kMaxNesting) return Outcome::malformed;
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length) || length > static_cast<std::uint32_t>(in.BytesUntilLimit()))
      return Outcome::malformed;
    auto limit = in.PushLimit(static_cast<int>(length));
    Outcome o = message(in, type, depth + 1);
    in.PopLimit(limit);
    return o;
  }

  // A packed list: its elements, each a number.
  Outcome packed(pb::io::CodedInputStream& in, const pb::FieldDescriptor& field) {
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length) || length > static_cast<std::uint32_t>(in.BytesUntilLimit()))
      return Outcome::malformed;
    std::size_t elements = 0;
    switch (wireTypeOf(field)) {
      case Wire::WIRETYPE_FIXED32:
        elements = length / 4;
        if (!in.Skip(static_cast<int>(length))) return Outcome::malformed;
        break;
      case Wire::WIRETYPE_FIXED64:
        elements = length / 8;
        if (!in.Skip(static_cast<int>(length))) return Outcome::malformed;
        break;
      default: {
        // Varints: one ends at each byte without its high bit.
        std::string payload;
        if (!in.ReadString(&payload, static_cast<int>(length))) return Outcome::malformed;
        for (char c : payload)
          if ((static_cast<unsigned char>(c) & 0x80) == 0) ++elements;
        break;
      }
    }
    return take(elements) ? Outcome::whole : Outcome::tooMany;
  }

  const std::size_t stopPast_;
  std::size_t items_ = 0;
};

}  // namespace

std::size_t CountReplyItems(std::string_view bytes, const pb::Descriptor& type,
                            std::size_t stopPast) {
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  ItemCount count(stopPast);
  count.message(in, type, 0);
  return count.items();
}

base::Result<void> CheckReplyItems(std::string_view bytes, const pb::Descriptor& type,
                                   std::size_t maxItems) {
  if (CountReplyItems(bytes, type, maxItems) > maxItems)
    return base::failf("the reply message holds more than {} items", maxItems);
  return {};
}

base::Result<bool> ParseReply(std::string_view bytes, pb::Message& message) {
  TRY(CheckReplyItems(bytes, *message.GetDescriptor()));
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace tovra::client::grpchelper
