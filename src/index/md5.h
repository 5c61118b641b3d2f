// MD5 (RFC 1321), used only to spread index terms over shards.
//
// A context lives for one message: created, fed with md5_update any number of
// times, finalised once, then dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnu_vec {

using Md5Digest = std::array<std::uint8_t, 16>;

struct Md5Context {
  std::uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  std::uint64_t bit_count = 0;  // message bits consumed, modulo 2^64
  std::uint8_t block[64] = {};  // the first (bit_count / 8) % 64 bytes are pending
};

// Compresses one 64-byte block (sixteen little-endian words) into the state.
void md5_transform(std::uint32_t state[4], const std::uint8_t block[64]);

// Appends bytes to the message; any length, 0 included.
void md5_update(Md5Context& context, std::string_view bytes);

// Appends the padding and length, and returns the state words little-endian.
Md5Digest md5_finalize(Md5Context& context);

inline Md5Digest md5_digest(std::string_view bytes) {
  Md5Context context;
  md5_update(context, bytes);
  return md5_finalize(context);
}

}  // namespace tarnu_vec
