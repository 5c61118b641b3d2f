/*
 * Names LMDB result codes and decides how a failing call leaves: ENOMEM as std::bad_alloc, storage
 * conditions as StoreError, and any other error as a fault naming the code's kind. The name table
 * is indexed by the code's distance from MDB_KEYEXIST, and a static_assert ties its order to the
 * header's values.
 */
#include "store/environment/lmdb_error.h"

#include <lmdb.h>

#include <array>
#include <cerrno>
#include <new>

#include "store/fault.h"
#include "store/store_error.h"

namespace tarnu_vec {
namespace {

// In code order, from MDB_KEYEXIST (-30799) to MDB_BAD_DBI (-30780).
constexpr std::array<const char*, 20> NAMED_KINDS = {
    "KeyExist",     "NotFound", "PageNotFound", "Corrupted",  "Panic",      "VersionMismatch", "Invalid",
    "MapFull",      "DbsFull",  "ReadersFull",  "TlsFull",    "TxnFull",    "CursorFull",      "PageFull",
    "MapResized",   "Incompatible", "BadRslot", "BadTxn",     "BadValSize", "BadDbi"};
// Compilation fails if LMDB's code range differs from the table's, keeping each index on its name.
static_assert(MDB_KEYEXIST == -30799 && MDB_BAD_DBI == -30780);

}  // namespace

std::string lmdb_error_kind_name(int code) {
  // MDB_NOTFOUND (-30798) gives index 1, "NotFound"; codes outside the range, errno values
  // included, become Other.
  if (code >= MDB_KEYEXIST && code <= MDB_BAD_DBI) return NAMED_KINDS[code - MDB_KEYEXIST];
  return "Other(" + std::to_string(code) + ")";
}

// The codes listed here throw StoreError from check_lmdb rather than faulting.
bool is_storage_condition(int code) {
  switch (code) {
    case MDB_MAP_FULL:
    case MDB_MAP_RESIZED:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
    case MDB_PANIC:  // also a shard whose map was lost (store/environment/shard_environment.h)
    case MDB_PAGE_NOTFOUND:  // a damaged data file
    case MDB_CORRUPTED:
      return true;
    default:
      return false;
  }
}

void throw_lmdb_failure(int code) {
  // ENOMEM is tested first, so it never becomes StoreError.
  if (code == ENOMEM) throw std::bad_alloc();
  throw StoreError::lmdb(code);
}

void throw_first_lmdb_failure(const int* codes, std::size_t count) {
  // Stops at the first failure; later codes are not examined.
  for (std::size_t i = 0; i < count; ++i) {
    if (codes[i] != MDB_SUCCESS) throw_lmdb_failure(codes[i]);
  }
}

void check_lmdb(int code, std::source_location where) {
  check_lmdb_as(UNEXPECTED_ERROR_FAULT, code, where);
}

void check_lmdb_as(const char* what, int code, std::source_location where) {
  // Success passes both tests and returns without effect.
  if (code == ENOMEM || is_storage_condition(code)) throw_lmdb_failure(code);
  if (code != MDB_SUCCESS) raise_fault(std::string(what) + ": " + lmdb_error_kind_name(code), where);
}

}  // namespace tarnu_vec
