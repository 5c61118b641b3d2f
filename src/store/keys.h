// The on-disk formats of a shard's main database. DO NOT CHANGE: these bytes are
// what stored files hold, and every other file builds and reads keys through
// the functions below.
//
// One key space holds three kinds, told apart by their length:
//
//   RecordKey  8 bytes       | id: int64 little-endian |          value: pickle bytes
//   PageKey    5 bytes       | 'p' | page: uint32 big-endian |    value: VectorPage
//   IndexKey   n + 9 bytes   | term (n bytes) | '|' | id: int64 LE |  value: empty
//
// A VectorPage is VectorRecords back to back, no header:
//
//   VectorRecord  8 + 4 x dim bytes  | id: int64 LE | dim x float32 LE |
//
// A record whose id is TOMBSTONE_ID is deleted.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace tarnu_vec {

static_assert(std::endian::native == std::endian::little, "the formats are written by little-endian hosts");

inline constexpr std::int64_t TOMBSTONE_ID = std::numeric_limits<std::int64_t>::min();
inline constexpr std::size_t RECORDS_PER_PAGE = 256;
inline constexpr char PAGE_KEY_TAG = 'p';
inline constexpr std::size_t RECORD_KEY_SIZE = 8;
inline constexpr std::size_t PAGE_KEY_SIZE = 5;
inline constexpr char INDEX_KEY_SEPARATOR = '|';
inline constexpr std::size_t INDEX_KEY_SUFFIX_SIZE = 9;  // separator and identifier
// LMDB's largest key (511) less the suffix: the longest term an entry can have.
inline constexpr std::size_t MAX_TERM_BYTES = 502;

// Little-endian signed 64-bit integer at p.
inline std::int64_t read_id_le(const void* p) {
  std::int64_t id;
  std::memcpy(&id, p, sizeof id);
  return id;
}
inline void write_id_le(void* p, std::int64_t id) { std::memcpy(p, &id, sizeof id); }

// --- RecordKey -------------------------------------------------------------
struct RecordKey {
  char bytes[RECORD_KEY_SIZE];
  explicit RecordKey(std::int64_t id) { write_id_le(bytes, id); }
  std::string_view view() const { return std::string_view(bytes, sizeof bytes); }
};

// --- PageKey ---------------------------------------------------------------
struct PageKey {
  char bytes[PAGE_KEY_SIZE];
  explicit PageKey(std::uint32_t page) {
    bytes[0] = PAGE_KEY_TAG;
    bytes[1] = static_cast<char>(page >> 24);
    bytes[2] = static_cast<char>(page >> 16);
    bytes[3] = static_cast<char>(page >> 8);
    bytes[4] = static_cast<char>(page);
  }
  std::string_view view() const { return std::string_view(bytes, sizeof bytes); }
};
inline bool is_page_key(std::string_view key) { return key.size() == PAGE_KEY_SIZE && key[0] == PAGE_KEY_TAG; }
inline std::uint32_t page_number_of(std::string_view page_key) {
  const auto* b = reinterpret_cast<const unsigned char*>(page_key.data());
  return (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 8) | b[4];
}
// The first key a walk over the pages positions at, and the greatest page key.
inline constexpr std::string_view PAGE_WALK_START("p", 1);
inline constexpr std::string_view LAST_PAGE_KEY("p\xff\xff\xff\xff", 5);

// --- VectorRecord ----------------------------------------------------------
// record_len = 8 + 4 x dim; false when that does not fit in 64 bits.
inline bool vector_record_len(std::uint64_t dim, std::uint64_t* record_len) {
  if (dim > (std::numeric_limits<std::uint64_t>::max() - 8) / 4) return false;
  *record_len = 8 + 4 * dim;
  return true;
}
// Writes one record at `record` (any alignment): the identifier, then the dim
// floats as given, the j-th at values + j x value_stride bytes.
inline void write_vector_record(char* record, std::int64_t id, const char* values, std::ptrdiff_t value_stride,
                                std::size_t dim) {
  write_id_le(record, id);
  char* out = record + 8;
  if (value_stride == 4) {
    if (dim != 0) std::memcpy(out, values, 4 * dim);
    return;
  }
  for (std::size_t j = 0; j < dim; ++j, values += value_stride) std::memcpy(out + 4 * j, values, 4);
}

// --- IndexKey --------------------------------------------------------------
// Extends the term's own buffer into the key: term, '|', identifier.
inline void extend_to_index_key(std::string* term, std::int64_t id) {
  term->push_back(INDEX_KEY_SEPARATOR);
  const std::size_t at = term->size();
  term->resize(at + 8);
  write_id_le(term->data() + at, id);
}
inline std::string index_key(std::string_view term, std::int64_t id) {
  std::string key(term);
  extend_to_index_key(&key, id);
  return key;
}
// The identifier of an index key: its last 8 bytes.
inline std::int64_t index_key_id(std::string_view key) { return read_id_le(key.data() + key.size() - 8); }
// Every key longer than a RecordKey is an IndexKey.
inline bool is_index_key(std::string_view key) { return key.size() > RECORD_KEY_SIZE; }
// The bytes every entry key of the term begins with: the term and '|'. Keys of
// longer terms that begin with the same bytes (the term a|b for a) share them.
inline std::string index_entry_prefix(std::string_view term) {
  std::string prefix(term);
  prefix.push_back(INDEX_KEY_SEPARATOR);
  return prefix;
}
// True when a key that begins with the term's entry prefix is the term's own
// entry, not one of a longer term.
inline bool is_entry_of_term(std::string_view key, std::size_t term_size) {
  return key.size() == term_size + INDEX_KEY_SUFFIX_SIZE;
}

}  // namespace tarnu_vec
