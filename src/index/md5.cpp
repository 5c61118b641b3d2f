/*
 * Computes MD5 incrementally over an Md5Context. md5_update keeps a partial block in context.block
 * and calls md5_transform on each full 64-byte block, taken from that buffer or straight from the
 * input. md5_finalize sends the padding and bit length through md5_update, so the same buffering
 * handles the tail, and then writes out the state words. bit_count both measures the message and
 * locates the buffered bytes.
 */
#include "index/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarnu_vec {
namespace {

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t SINE_TABLE[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr int ROTATIONS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void md5_transform(std::uint32_t state[4], const std::uint8_t block[64]) {
  std::uint32_t words[16];
  // The words are assembled byte by byte, so the little-endian reading does not depend on the
  // host's byte order.
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* b = block + 4 * i;
    words[i] = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
               (std::uint32_t{b[3]} << 24);
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // There are 64 steps in four rounds of sixteen, and each round has its own mixing function and
  // word order. For example, step 17 in round 1 reads word (5*17+1)%16 = 6, and step 35 in round 2
  // reads word (3*35+5)%16 = 14.
  for (int step = 0; step < 64; ++step) {
    const int round = step / 16;
    std::uint32_t mixed;
    int word;
    switch (round) {
      case 0:  // F
        mixed = (b & c) | (~b & d);
        word = step;
        break;
      case 1:  // G
        mixed = (b & d) | (c & ~d);
        word = (5 * step + 1) % 16;
        break;
      case 2:  // H
        mixed = b ^ c ^ d;
        word = (3 * step + 5) % 16;
        break;
      default:  // I
        mixed = c ^ (b | ~d);
        word = (7 * step) % 16;
        break;
    }
    const std::uint32_t rotated =
        std::rotl(a + mixed + SINE_TABLE[step] + words[word], ROTATIONS[round][step % 4]);
    // The four registers shift one place each step: the new b is the old b plus the rotated sum.
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // The block's result is added onto the incoming state, not put in its place.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void md5_update(Md5Context& context, std::string_view bytes) {
  const auto* input = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t length = bytes.size();
  // The buffered byte count comes from bit_count before this input is added. After 70 bytes,
  // bit_count is 560 and 6 bytes are pending.
  std::size_t pending = static_cast<std::size_t>((context.bit_count / 8) % 64);
  context.bit_count += static_cast<std::uint64_t>(length) * 8;
  // The partial block is topped up first. If it is still short of 64 bytes, everything has been
  // buffered.
  if (pending != 0) {
    const std::size_t fill = std::min(length, 64 - pending);
    std::memcpy(context.block + pending, input, fill);
    input += fill;
    length -= fill;
    pending += fill;
    if (pending < 64) return;
    md5_transform(context.state, context.block);
  }
  // Whole blocks are compressed in place from the input. Any remainder is buffered from offset 0,
  // since no bytes are pending by now.
  for (; length >= 64; input += 64, length -= 64) md5_transform(context.state, input);
  if (length != 0) std::memcpy(context.block, input, length);
}

Md5Digest md5_finalize(Md5Context& context) {
  // The length is captured before padding, because the md5_update below raises bit_count.
  const std::uint64_t message_bits = context.bit_count;
  const std::size_t pending = static_cast<std::size_t>((message_bits / 8) % 64);
  // 0x80, zeros up to 56 mod 64, then the message length in bits.
  std::uint8_t tail[72] = {0x80};
  // With 10 bytes pending, zeros_end is 46, and 46+8 bytes bring the message to 64. With 60
  // pending, zeros_end is 60, and 68 more bytes fill two blocks. The largest tail, 72 bytes, comes
  // at 56 pending.
  const std::size_t zeros_end = pending < 56 ? 56 - pending : 120 - pending;
  for (int i = 0; i < 8; ++i) tail[zeros_end + i] = static_cast<std::uint8_t>(message_bits >> (8 * i));
  md5_update(context, std::string_view(reinterpret_cast<const char*>(tail), zeros_end + 8));

  Md5Digest digest;
  // Each state word is written out low byte first.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(context.state[i] >> (8 * j));
  }
  return digest;
}

}  // namespace tarnu_vec
