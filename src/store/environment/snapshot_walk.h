// The pages that one snapshot of a data file reaches, read with pread.
#pragma once

#include <cstdint>
#include <string>

namespace tarnu_vec {

// Walks the free and main trees of a snapshot (their branches, overflow runs
// and sub-trees) in the data file open as `fd`, which holds `file_size` bytes of
// `page_size`-byte pages, one page at a time and never through a map. Returns
// why the file cannot serve the snapshot (a page it reaches that the file lacks
// or that cannot be read), or nothing when it lacks none. Reading is bounded by
// the trees' depth and by the pages the file holds; what the walk cannot
// interpret it passes over.
std::string find_missing_snapshot_page(int fd, std::uint64_t file_size, std::uint32_t page_size,
                                       std::uint64_t free_root, std::uint64_t main_root);

}  // namespace tarnu_vec
