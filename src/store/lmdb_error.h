// LMDB result codes as the kinds that fault messages name.
//
// Codes -30799 to -30780 are LMDB's own and map one to one onto named kinds;
// every other nonzero code (usually an errno LMDB passes on) is Other(code).
#pragma once

#include <source_location>
#include <string>

namespace tarnu_vec {

// "KeyExist", "MapFull", ..., or "Other(5)".
std::string lmdb_error_kind_name(int code);

// A condition of the storage rather than of the store: a full or resized map, a
// full disk, an I/O error, a damaged data file, an environment whose map was
// lost. These reach Python as OSError, never as a fault.
bool is_storage_condition(int code);

// For an LMDB call that must not fail: throws std::bad_alloc for ENOMEM,
// StoreError for a storage condition, and faults for any other error.
void check_lmdb(int code, std::source_location where = std::source_location::current());

// The same, faulting with "{what}: {kind}", as the filter scans report their
// transaction and cursor failures ("RO txn", "Cursor").
void check_lmdb_as(const char* what, int code, std::source_location where = std::source_location::current());

}  // namespace tarnu_vec
