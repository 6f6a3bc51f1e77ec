// The prefix of a gRPC message, the same over native gRPC and gRPC-Web: one
// byte of flags, then the length of the payload in four bytes, big-endian;
// and the gzip of a compressed message. The transports, the proxy and the
// tests' own peers all frame and compress through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tovra::client::grpchelper {

inline constexpr size_t kFramePrefix = 5;
// The flag of a compressed message.
inline constexpr uint8_t kCompressedFlag = 0x01;

// Appends the prefix of a payload of `length` bytes.
inline void appendFramePrefix(std::string& out, uint8_t flags, uint32_t length) {
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(length >> shift));
}

// The payload length that the prefix at `p` announces.
inline uint32_t frameLength(const unsigned char* p) {
  return (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | uint32_t(p[4]);
}

// `message` with its prefix, in one string.
inline std::string framed(std::string_view message, uint8_t flags = 0) {
  std::string out;
  out.reserve(kFramePrefix + message.size());
  appendFramePrefix(out, flags, static_cast<uint32_t>(message.size()));
  out += message;
  return out;
}

// `data` in one gzip member.
base::Result<std::string> gzip(std::string_view data);

// The gzip members of `data` inflated, at most `limit` bytes of them. The
// errors are call statuses: more than `limit` bytes is RESOURCE_EXHAUSTED, a
// stream cut short INTERNAL, anything else that is no gzip UNKNOWN. The output
// grows as it is written, so a small message never costs the whole limit.
base::Result<std::string> gunzip(std::string_view data, size_t limit);

}  // namespace tovra::client::grpchelper
