// StoreError: a storage failure that reaches Python as OSError.
//
// Lmdb carries an LMDB result code and shows as "LMDB: " and LMDB's text for it
// (or a description of a shard that cannot be used); Io carries an errno (or a
// fixed description when there is none) and shows as "IO: " and the system's
// text. A method's LMDB codes become one, or std::bad_alloc for ENOMEM, only
// through throw_lmdb_failure (store/environment/lmdb_error.h): writers return codes and the
// caller throws the first; a task that cannot return a code throws through
// check_lmdb, and the loop carries it to the caller like a Fault.
#pragma once

#include <string>

namespace tarnu_vec {

class StoreError {
 public:
  enum class Kind { Lmdb, Io };

  static StoreError lmdb(int code) { return StoreError(Kind::Lmdb, code, {}); }
  static StoreError lmdb_described(std::string description) {
    return StoreError(Kind::Lmdb, 0, std::move(description));
  }
  static StoreError io(int os_error) { return StoreError(Kind::Io, os_error, {}); }
  static StoreError io_without_code(std::string description) {
    return StoreError(Kind::Io, 0, std::move(description));
  }

  Kind kind() const { return kind_; }
  int code() const { return code_; }
  // The OSError message: "LMDB: ..." or "IO: ...".
  std::string message() const;

 private:
  StoreError(Kind kind, int code, std::string description)
      : kind_(kind), code_(code), description_(std::move(description)) {}
  Kind kind_;
  int code_;                 // LMDB code, or errno (0 when description_ is used)
  std::string description_;  // in place of a code's text
};

}  // namespace tarnu_vec
