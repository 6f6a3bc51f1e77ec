// What a reply message costs once parsed, told from its bytes before it is parsed. A message
// within a reply is made whole however little of it the bytes fill: an empty project is two
// bytes on the wire and some two hundred in memory, and the rows printed of it cost as much
// again, so a reply within the message cap could take gigabytes. Both transports count the
// items of every reply, and refuse one that holds too many, before they parse it.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/base/error.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace tovra::client::grpchelper {

// The most items a reply may hold: tens of thousands of projects, tokens or role bindings,
// each with its own lists, where the largest listing the platform gives holds hundreds.
inline constexpr std::size_t kMaxReplyItems = std::size_t(1) << 18;

// The items of `bytes` read as a message of `type`: each message within it, each element of a
// repeated field (of a packed one too) and each field that `type` does not know (or knows with
// another wire type), at any depth; the count stops once past `stopPast`. Of bytes that are no
// such message, the items before the fault.
std::size_t CountReplyItems(std::string_view bytes, const google::protobuf::Descriptor& type,
                            std::size_t stopPast);

// Fails with "the reply message holds more than N items" past `maxItems`. Bytes that are no
// such message pass: the parser refuses them.
base::Result<void> CheckReplyItems(std::string_view bytes, const google::protobuf::Descriptor& type,
                                   std::size_t maxItems = kMaxReplyItems);

// `bytes` parsed into `message` after the check; false for bytes that are no such message.
base::Result<bool> ParseReply(std::string_view bytes, google::protobuf::Message& message);

}  // namespace tovra::client::grpchelper
