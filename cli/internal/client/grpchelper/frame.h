// The prefix of a gRPC message, the same over native gRPC and gRPC-Web: one
// byte of flags, then the length of the payload in four bytes, big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::client::grpchelper {

inline constexpr size_t kFramePrefix = 5;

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

}  // namespace tovra::client::grpchelper
