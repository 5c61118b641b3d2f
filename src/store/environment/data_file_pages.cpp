#include "store/environment/data_file_pages.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "store/environment/file_descriptor.h"
#include "store/environment/lmdb_file_layout.h"
#include "store/environment/lmdb_handles.h"
#include "store/environment/regular_file.h"
#include "store/store_error.h"

namespace tarnu_vec {

namespace {

using namespace lmdb_file;

constexpr unsigned MAX_TREE_DEPTH = 32;  // LMDB's cursors hold no deeper tree
constexpr unsigned MAX_NESTING = 2;      // main database > named database > its duplicates' tree
// A writer of another process may overwrite the meta page while it is read.
constexpr int SNAPSHOT_ATTEMPTS = 4;
// Far more transactions than any store commits (a million a second for 140,000 years).
constexpr std::uint64_t MAX_TRANSACTION_ID = std::uint64_t{1} << 62;

// The byte at which `page` ends, or nothing when no 64-bit offset reaches it.
std::optional<std::uint64_t> end_of_page(std::uint64_t page, std::uint64_t page_size) {
  std::uint64_t end = 0;
  if (page == std::numeric_limits<std::uint64_t>::max() || __builtin_mul_overflow(page + 1, page_size, &end)) {
    return std::nullopt;
  }
  return end;
}

// Reads up to `size` bytes at `offset`; fewer only at the file's end. 0 or an errno.
int read_bytes(int fd, unsigned char* buffer, std::size_t size, std::uint64_t offset, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    const ssize_t n = ::pread(fd, buffer + *got, size - *got, static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return 0;
}

StoreError damaged(const std::string& path, const std::string& why) {
  return StoreError::lmdb_described(path + "/data.mdb is damaged: " + why);
}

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

std::optional<MetaPages> read_metas(int fd, std::uint32_t page_size) {
  std::array<std::array<unsigned char, META_SIZE>, 2> metas;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    std::size_t got = 0;
    if (read_bytes(fd, metas[i].data(), META_SIZE, i * page_size, &got) != 0 || got != META_SIZE) return std::nullopt;
  }
  return metas;
}

namespace {

// Fails harmlessly (no space, no support): the file is whole without it.
void extend(int fd, std::uint64_t size, std::uint64_t end) {
  if (end <= size || end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
  // Past the process's file size limit the kernel would send SIGXFSZ rather than fail.
  if (struct rlimit limit; ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                           end > limit.rlim_cur) {
    return;
  }
  (void)::fallocate(fd, 0, static_cast<off_t>(size), static_cast<off_t>(end - size));
}

std::uint64_t file_size(int fd) {
  struct stat file;
  if (::fstat(fd, &file) != 0) throw StoreError::lmdb(errno);
  return static_cast<std::uint64_t>(file.st_size);
}

// What in a meta page would stop mdb_env_open with a signal rather than an
// error, or nothing. LMDB reads the second meta at the first one's page size,
// takes the page size of the newer one, divides by it and maps both pages; a
// tree rooted at a meta page fails an assertion. Only fields that no commit of
// another process changes, or whose every value a commit may write passes, are
// judged, so that a meta read while being written is never held against a file.
std::optional<std::string> meta_fault(const Meta& meta, std::uint32_t first_page_size) {
  const std::uint32_t page_size = meta.page_size;
  if (page_size != first_page_size) {
    return "its meta pages give the page sizes " + std::to_string(first_page_size) + " and " +
           std::to_string(page_size);
  }
  if (page_size < MIN_PAGE_SIZE || page_size > MAX_PAGE_SIZE || (page_size & (page_size - 1)) != 0) {
    return "its page size " + std::to_string(page_size) + " is not a power of two from " +
           std::to_string(MIN_PAGE_SIZE) + " to " + std::to_string(MAX_PAGE_SIZE);
  }
  for (const std::uint64_t root : {meta.free_root, meta.main_root}) {
    if (root != NO_PAGE && root < 2) return "a tree's root is meta page " + std::to_string(root);
  }
  // Near 2^64 the next transaction ids wrap into the readers' "no snapshot"
  // mark, and LMDB reuses pages that are still in use.
  if (meta.txnid >= MAX_TRANSACTION_ID) return "its transaction id " + std::to_string(meta.txnid) + " is past any count";
  return std::nullopt;
}

// Both meta pages as LMDB 0.9 reads them before it opens a file, or nothing
// where LMDB itself stops: page 0 at offset 0, page 1 at the page size that
// page 0 gives, each taken only whole and with the meta flag, LMDB's magic and
// its data version, checked in that order. A file too short for either LMDB
// refuses (MDB_INVALID; an empty one it makes new), and so it does each page
// that fails a check (MDB_INVALID, MDB_VERSION_MISMATCH), or an error of a read.
std::optional<MetaPages> metas_lmdb_accepts(int fd) {
  MetaPages metas;
  std::uint64_t offset = 0;
  for (auto& meta : metas) {
    // LMDB keeps the offset in an int: past INT_MAX its read fails (EINVAL).
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    std::size_t got = 0;
    if (read_bytes(fd, meta.data(), META_SIZE, offset, &got) != 0 || got != META_SIZE) return std::nullopt;
    if ((read_page_header(meta.data()).flags & P_META) != P_META) return std::nullopt;
    const Meta fields = read_meta(meta.data());
    if (fields.magic != META_MAGIC || fields.version != DATA_VERSION) return std::nullopt;
    offset = fields.page_size;  // of page 0, where page 1 is read
  }
  return metas;
}

}  // namespace

void check_meta_pages_before_open(const std::string& path) {
  off_t size = 0;
  const FileDescriptor file = open_regular_file(path + "/data.mdb", O_RDONLY, 0, &size);
  if (file.get() < 0) return;  // none yet, or LMDB's to report
  const std::optional<MetaPages> metas = metas_lmdb_accepts(file.get());
  if (!metas) return;  // LMDB's to refuse, or a new file
  const Meta first = read_meta(metas->at(0).data()), second = read_meta(metas->at(1).data());
  std::optional<std::string> fault = meta_fault(first, first.page_size);
  if (!fault && static_cast<std::uint64_t>(size) < 2 * std::uint64_t{first.page_size}) {
    fault = "it holds " + std::to_string(size) + " bytes, less than its two meta pages of " +
            std::to_string(first.page_size);
  }
  if (!fault) fault = meta_fault(second, first.page_size);
  if (fault) throw damaged(path, *fault);
}

void check_data_file_pages(ShardEnvironment& env, const std::string& path) {
  MDB_envinfo info;
  MDB_stat stat;
  if (const int rc = mdb_env_info(env.get(), &info); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  if (const int rc = env.read_statistics(&stat); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  int fd = -1;
  if (const int rc = mdb_env_get_fd(env.get(), &fd); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  const std::uint32_t page_size = stat.ms_psize;
  auto last_page_end = [&](std::uint64_t last_page) {
    const std::optional<std::uint64_t> end = end_of_page(last_page, page_size);
    if (!end) {
      throw damaged(path, "its last used page " + std::to_string(last_page) + " lies past any map of " +
                              std::to_string(page_size) + "-byte pages");
    }
    return *end;
  };
  const std::uint64_t needed = last_page_end(info.me_last_pgno);
  if (file_size(fd) >= needed) return;

  for (int attempt = 0; attempt < SNAPSHOT_ATTEMPTS; ++attempt) {
    Transaction txn;
    if (const int rc = txn.begin(env, MDB_RDONLY); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
    const auto metas = read_metas(fd, page_size);
    if (!metas) break;  // LMDB read them at open: doubtful, not damaged
    const std::size_t current = read_meta(metas->at(0).data()).txnid == mdb_txn_id(txn.get()) ? 0 : 1;
    const Meta meta = read_meta(metas->at(current).data());
    if (meta.txnid != mdb_txn_id(txn.get())) continue;  // overwritten by a later commit
    if (meta.magic != META_MAGIC || meta.page_size != page_size) break;
    const std::uint64_t end = last_page_end(meta.last_page);
    const std::uint64_t size = file_size(fd);
    if (size >= end) return;
    SnapshotWalk walk(fd, size, page_size);
    walk.walk(meta.free_root, meta.main_root);
    if (!walk.damage().empty()) {
      const auto again = read_metas(fd, page_size);
      if (!again || again->at(current) != metas->at(current)) continue;  // it may have been read half written
      throw damaged(path, walk.damage());
    }
    extend(fd, size, end);
    return;
  }
  // Doubtful: it opens, and a page below its last that it lacks reads as zeros.
  extend(fd, file_size(fd), needed);
}

}  // namespace tarnu_vec
