/*
 * Builds the OSError text of a StoreError: "LMDB: " with a description or LMDB's text for the
 * code, or "IO: " with a description or the system's text and errno.
 */
#include "store/store_error.h"

#include <lmdb.h>

#include <cstring>

namespace tarnu_vec {

std::string StoreError::message() const {
  if (kind_ == Kind::Lmdb) return "LMDB: " + (description_.empty() ? std::string(mdb_strerror(code_)) : description_);
  if (!description_.empty()) return "IO: " + description_;
  // Trailing whitespace of the system's text is trimmed so that " (os error N)" follows the text
  // directly.
  std::string text = std::strerror(code_);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return "IO: " + text + " (os error " + std::to_string(code_) + ")";
}

}  // namespace tarnu_vec
