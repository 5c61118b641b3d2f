#include "store/environment/snapshot_walk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "store/environment/data_file_reads.h"
#include "store/environment/lmdb_file_layout.h"

namespace tarnu_vec {
namespace {

using namespace lmdb_file;

constexpr unsigned MAX_TREE_DEPTH = 32;  // LMDB's cursors hold no deeper tree
constexpr unsigned MAX_NESTING = 2;      // main database > named database > its duplicates' tree

// A depth-first walk of a snapshot's trees, reading pages with pread. It ends at
// the first page that the file lacks or that cannot be read (damage()), or once
// it has visited more pages than the file holds (a cycle, whose pages are all
// there). A page it cannot interpret is passed over with what lies below it.
class SnapshotWalk {
 public:
  SnapshotWalk(int fd, std::uint64_t file_size, std::uint32_t page_size)
      : fd_(fd), file_size_(file_size), page_size_(page_size), file_pages_(file_size / page_size), page_(page_size) {}

  void walk(std::uint64_t free_root, std::uint64_t main_root) {
    push(free_root, "free", 0, 0);
    push(main_root, "main", 0, 0);
    while (!pending_.empty() && damage_.empty()) {
      const Pending next = pending_.back();
      pending_.pop_back();
      if (!visit(next)) break;
    }
  }
  // Why the file cannot serve the snapshot; empty when nothing it reaches is missing.
  const std::string& damage() const { return damage_; }

 private:
  struct Pending {
    std::uint64_t page;
    const char* database;  // "free" or "main", for the message
    unsigned depth;        // within its tree
    unsigned nesting;      // trees above its tree
  };

  void push(std::uint64_t root, const char* database, unsigned depth, unsigned nesting) {
    if (root != NO_PAGE && depth < MAX_TREE_DEPTH && nesting <= MAX_NESTING) {
      pending_.push_back(Pending{root, database, depth, nesting});
    }
  }
  bool holds(std::uint64_t first, std::uint64_t pages) const {
    return first < file_pages_ && pages <= file_pages_ - first;
  }
  bool missing(std::uint64_t first, std::uint64_t pages, const char* database) {
    damage_ = "it holds " + std::to_string(file_size_) + " bytes (" + std::to_string(file_pages_) + " pages of " +
              std::to_string(page_size_) + "), but its " + database + " database reaches " +
              (pages == 1 ? "page " + std::to_string(first)
                          : "overflow pages " + std::to_string(first) + " to " + std::to_string(first + pages - 1));
    return false;
  }
  bool unreadable(std::uint64_t page, const char* database, int error) {
    damage_ = "page " + std::to_string(page) + " of its " + database + " database cannot be read (" +
              std::strerror(error) + ")";
    return false;
  }
  // Reads `size` bytes of `page` into page_; false (with damage_ set) when it cannot.
  bool read_page(std::uint64_t page, std::size_t size, const char* database) {
    std::size_t got = 0;
    if (const int error = read_bytes(fd_, page_.data(), size, page * page_size_, &got); error != 0) {
      return unreadable(page, database, error);
    }
    return got == size || missing(page, 1, database);  // the file shrank meanwhile
  }

  // False ends the walk.
  bool visit(const Pending& at) {
    if (!holds(at.page, 1)) return missing(at.page, 1, at.database);
    if (++visits_ > file_pages_) return false;
    if (!read_page(at.page, page_size_, at.database)) return false;
    const PageHeader header = read_page_header(page_.data());
    const std::uint16_t kind = header.flags & ~P_DIRTY;
    if (header.pgno != at.page || (kind != P_BRANCH && kind != P_LEAF)) return true;  // LEAF2 pages refer to none
    if (header.lower < PAGE_HEADER_SIZE || header.lower > page_size_ || header.lower % 2 != 0) return true;
    const std::size_t nodes = (header.lower - PAGE_HEADER_SIZE) / 2;
    overflow_runs_.clear();  // read once the nodes are, into the same buffer
    for (std::size_t i = 0; i < nodes; ++i) {
      const std::size_t offset = read_at<std::uint16_t>(page_.data(), PAGE_HEADER_SIZE + 2 * i);
      if (offset < header.lower || offset + NODE_HEADER_SIZE > page_size_) continue;
      const NodeHeader node = read_node_header(page_.data() + offset);
      if (kind == P_BRANCH) {
        push(node.child_page(), at.database, at.depth + 1, at.nesting);
        continue;
      }
      const std::size_t data = offset + NODE_HEADER_SIZE + node.key_size;
      if (node.flags & F_BIGDATA) {
        if (data + sizeof(std::uint64_t) <= page_size_) {
          overflow_runs_.push_back({read_at<std::uint64_t>(page_.data(), data), node.data_size()});
        }
      } else if (node.flags & F_SUBDATA) {
        // A named database, or the tree of one key's duplicates.
        if (node.data_size() == DATABASE_SIZE && data + DATABASE_SIZE <= page_size_) {
          push(database_root(page_.data() + data), at.database, 0, at.nesting + 1);
        }
      }
      // F_DUPDATA alone: the duplicates are a sub-page inside the node.
    }
    for (const auto& [first, data_size] : overflow_runs_) {
      if (!visit_overflow_run(first, data_size, at.database)) return false;
    }
    return true;
  }

  // LMDB reads the data's bytes after the run's header and frees as many pages
  // as the header counts: both must be in the file.
  bool visit_overflow_run(std::uint64_t first, std::uint64_t data_size, const char* database) {
    std::uint64_t pages = overflow_run_pages(data_size, page_size_);
    if (!holds(first, 1)) return missing(first, pages, database);
    if (++visits_ > file_pages_) return false;
    if (!read_page(first, PAGE_HEADER_SIZE, database)) return false;
    const PageHeader header = read_page_header(page_.data());
    if (header.pgno == first && (header.flags & P_OVERFLOW)) pages = std::max<std::uint64_t>(pages, header.overflow_pages);
    return holds(first, pages) || missing(first, pages, database);
  }

  int fd_;
  std::uint64_t file_size_;
  std::uint64_t page_size_;
  std::uint64_t file_pages_;  // whole pages only: a page cut in two is missing
  std::uint64_t visits_ = 0;  // pages read so far
  std::vector<unsigned char> page_;
  std::vector<Pending> pending_;
  std::vector<std::array<std::uint64_t, 2>> overflow_runs_;  // first page and data size, of the page being read
  std::string damage_;
};

}  // namespace

std::string find_missing_snapshot_page(int fd, std::uint64_t file_size, std::uint32_t page_size,
                                       std::uint64_t free_root, std::uint64_t main_root) {
  SnapshotWalk walk(fd, file_size, page_size);
  walk.walk(free_root, main_root);
  return walk.damage();
}

}  // namespace tarnu_vec
