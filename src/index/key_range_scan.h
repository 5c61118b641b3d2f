// Cursor scans of one shard's index keys. Each scan has its own read
// transaction and cursor, begun and ended on the calling thread; identifiers
// are read from the keys in place and no value is read.
//
// A read transaction or cursor that cannot be had, and every cursor step that
// fails for another reason than the end of the data, is a fault ("RO txn: Kind",
// "Cursor: Kind").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "index/id_set.h"
#include "store/store.h"

namespace tarnu_vec {

// The bytes of low up to and including its first ':', or "" when it has none.
std::string_view range_prefix(std::string_view low);

// The identifiers of the keys k with low <= k < high that begin with prefix and
// are longer than a RecordKey (record and page keys inside the run are passed
// over). An empty low starts at the shard's first key.
IdSet scan_shard_key_range(const Store& store, std::uint64_t shard, std::string_view low, std::string_view high,
                           std::string_view prefix);

// The identifiers stored under exactly this term on the shard.
IdSet scan_term_entries(const Store& store, std::uint64_t shard, std::string_view term);

}  // namespace tarnu_vec
