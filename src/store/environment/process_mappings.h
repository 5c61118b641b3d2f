// Which of this process's memory mappings holds an address (/proc/self/maps).
#pragma once

#include <cstdint>

namespace tarnu_vec {

struct MappingAtAddress {
  enum class Kind {
    SharedFile,   // a MAP_SHARED mapping of a file
    Other,        // private or anonymous memory (the heap, say), or none
    Unreadable,   // the list could not be read this time
    Unavailable,  // this system lists no mappings (no /proc, or not ours to read)
  };
  Kind kind;
  std::uintptr_t file_start = 0;  // SharedFile: where the file's byte 0 is, or would be, mapped
};

// Reads the list only as far as the address; allocates nothing.
MappingAtAddress find_mapping_at(std::uintptr_t address);

}  // namespace tarnu_vec
