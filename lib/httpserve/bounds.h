// The bounds of a header block, which the server, the proxy's upstream
// client and the relays between them share: what one side accepts, the
// other can pass on. A byte of HPACK can stand for a long field and can be
// repeated, so each bound holds while the fields are decoded, not after.
#pragma once

#include <cstddef>

namespace httpserve::bounds {

// Fields of one header block (or of its trailers), pseudo-headers aside.
constexpr size_t kMaxFields = 200;
// One field: a line of HTTP/1.1, a name and value of HTTP/2.
constexpr size_t kMaxField = 16 * 1024;
// The whole block, counted as HTTP/2 counts a header list (each name and
// value with 32 bytes more) and advertised as SETTINGS_MAX_HEADER_LIST_SIZE.
// A block within it is sent in less than nghttp2's largest block.
constexpr size_t kMaxFieldList = 64 * 1024;

// What one field adds to a header list.
constexpr size_t fieldCost(size_t name, size_t value) { return name + value + 32; }

}  // namespace httpserve::bounds
