// LMDB result codes as the kinds that fault messages name.
//
// Codes -30799 to -30780 are LMDB's own and map one to one onto named kinds;
// every other nonzero code (usually an errno LMDB passes on) is Other(code).
#pragma once

#include <cstddef>
#include <source_location>
#include <string>

namespace tarnu_vec {

// "KeyExist", "MapFull", ..., or "Other(5)".
std::string lmdb_error_kind_name(int code);

// A condition of the storage rather than of the store: a full or resized map, a
// full disk, an I/O error, a damaged data file, an environment whose map was
// lost. These reach Python as OSError, never as a fault.
bool is_storage_condition(int code);

// The one rule for a method's LMDB failure: ENOMEM (a transaction's or
// cursor's memory, under an address-space limit say) is the caller's memory
// running out and throws std::bad_alloc (MemoryError); any other code throws
// StoreError (OSError). The constructor's own failures stay StoreError.
[[noreturn]] void throw_lmdb_failure(int code);

// Throws as throw_lmdb_failure for the first nonzero code, in item order.
void throw_first_lmdb_failure(const int* codes, std::size_t count);

// For an LMDB call that must not fail: throws as throw_lmdb_failure for ENOMEM
// and a storage condition, and faults for any other error.
void check_lmdb(int code, std::source_location where = std::source_location::current());

// The same, faulting with "{what}: {kind}", as the filter scans report their
// transaction and cursor failures ("RO txn", "Cursor").
void check_lmdb_as(const char* what, int code, std::source_location where = std::source_location::current());

}  // namespace tarnu_vec
