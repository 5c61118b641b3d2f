// What the lengths of a shard's vector pages allow, in a few numbers.
//
// Whether record_len r fits every page (page_fits_records, vectors/vector_pages.h)
// depends on the pages' lengths only through their greatest common divisor and
// the longest of them:
//   every L fits  <=>  L % r == 0 and L / r <= 256 for every L
//                 <=>  gcd % r == 0 and longest / r <= 256.
// (=>) r divides every L, so their gcd; the longest is one of them. (<=) r
// divides the gcd, which divides every L; and L <= longest gives L / r <=
// longest / r in integer division. An empty page (length 0) fits every r and
// changes neither number (gcd(0, x) = x), and neither does "no page at all".
// The greatest-numbered page is kept apart, because an append rewrites it
// longer and a gcd cannot take a length out again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "store/keys.h"

namespace tarnu_vec {

struct PageSummary {
  std::uint64_t others_gcd = 0;      // of every page but the greatest-numbered one
  std::uint64_t others_longest = 0;  // likewise
  std::uint64_t last_length = 0;     // the greatest-numbered page's; 0 when there is none

  // A page numbered above every page so far.
  void add_page(std::uint64_t length) {
    others_gcd = std::gcd(others_gcd, last_length);
    others_longest = std::max(others_longest, last_length);
    last_length = length;
  }
  // The greatest-numbered page, written again.
  void replace_last_page(std::uint64_t length) { last_length = length; }

  // Whether page_fits_records(L, record_len) holds for every page's length L.
  bool fits_every_page(std::uint64_t record_len) const {
    const std::uint64_t gcd = std::gcd(others_gcd, last_length);
    const std::uint64_t longest = std::max(others_longest, last_length);
    return gcd % record_len == 0 && longest / record_len <= RECORDS_PER_PAGE;
  }
};

}  // namespace tarnu_vec
