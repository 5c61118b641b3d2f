// One shard's LMDB environment, with the rule for resizing its map (map_resize.cpp)
// and the check that what LMDB hands back lies in the data file (data_file_bounds.cpp).
#pragma once

#include <lmdb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "store/environment/mode_gate.h"
#include "store/environment/map_place.h"
#include "store/environment/snapshot_note.h"
#include "store/store_error.h"

namespace tarnu_vec {

// One shard's LMDB environment and its main database; closed when destroyed.
//
// Every transaction on it goes through begin_transaction() and
// transaction_ended() (the Transaction class does both), and statistics through
// read_statistics(), so that it knows when nothing of this process reads its
// map: only then may the map be resized (LMDB leaves that rule to the caller).
// It then applies the largest map size asked for, and adopts a map that another
// process grew past this one's. LMDB 0.9 unmaps the old map before it makes the
// new one and keeps no map when that fails, so a size is tried first beside the
// map in use, and an environment whose map is lost anyway answers MDB_PANIC (a
// fatal error of the environment) from then on instead of reading an unmapped
// address. Within a process each shard
// has one ShardEnvironment, shared by every store open on it
// (store/environment/shard_registry.h).
class ShardEnvironment {
 public:
  // Grown maps adopted by one begin_transaction: another process that keeps
  // growing the data may have grown it again by the time a begin retries.
  static constexpr int MAX_GROWN_MAP_ADOPTIONS = 64;

  // Takes ownership of an environment made by mdb_env_create; call opened()
  // once mdb_env_open has succeeded.
  explicit ShardEnvironment(MDB_env* env) : env_(env) {}
  ~ShardEnvironment() { mdb_env_close(env_); }
  ShardEnvironment(const ShardEnvironment&) = delete;
  ShardEnvironment& operator=(const ShardEnvironment&) = delete;

  MDB_env* get() const { return env_; }
  // Serialises database opens on this environment (only the first open of the directory opens one).
  std::mutex& database_open_mutex() { return database_open_mutex_; }
  // The main database, opened once with the environment.
  MDB_dbi main_dbi() const { return main_dbi_; }
  void set_main_dbi(MDB_dbi dbi) { main_dbi_ = dbi; }

  // Takes the map size LMDB opened with (at least what the file holds).
  void opened();

  // mdb_txn_begin (no parent). On MDB_MAP_RESIZED it adopts the grown map and
  // tries again, as often as another process grows the data meanwhile (up to
  // MAX_GROWN_MAP_ADOPTIONS times). It first waits for this process's other
  // transactions on the map to end; a read-only one fails at once instead while
  // a write transaction of this process is open or beginning (its writer may be
  // waiting for another process's). It fails when the grown map cannot be made.
  int begin_transaction(unsigned flags, MDB_txn** txn);
  // To be called once for every begin_transaction that succeeded, after the
  // transaction's commit or abort.
  void transaction_ended(bool read_only);
  // mdb_env_stat, which reads the map without a transaction.
  int read_statistics(MDB_stat* stat);
  // Keeps the larger of the map size in use and `map_size`; a larger one takes
  // effect now, or else at the first transaction begun while no other is open.
  // Throws StoreError when a map of that size cannot be made now.
  void request_map_size(std::size_t map_size);

  // MDB_CORRUPTED when `bytes`, a key or value that LMDB handed back in `txn`
  // (`read_only` or a writer), begins in the map and runs past the data file's
  // end (a forged or damaged file, whose node sizes or overflow page LMDB does
  // not check): reading it would end the process with SIGBUS. Also when the
  // path to the map's place cannot be followed (map_place.h), as nothing then
  // shows the bytes to lie in the file. Where later commits wrote over every
  // meta page that could place the map, the kernel is asked whether the bytes
  // can be read (readable_memory.h). Else MDB_SUCCESS, after one comparison
  // with the end of the file last seen; only bytes past it look at the file again.
  int check_within_data_file(std::string_view bytes, MDB_txn* txn, bool read_only) {
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    if (start + bytes.size() <= readable_end_.load(std::memory_order_relaxed)) return MDB_SUCCESS;
    return check_past_readable_end(start, bytes.size(), txn, read_only);
  }

  // Frees the reader slots of processes that have died (mdb_reader_check).
  // Their snapshots kept every page they saw from reuse.
  void clear_stale_readers();

  // What the vector code last learnt of the shard's pages (vectors/page_summary.h).
  SnapshotNoteSlot& page_note() { return page_note_; }
  // Admits the vector appends of one record length at a time, from every store
  // of this process on the shard (vectors/dimension_gate.h).
  ModeGate& append_gate() { return append_gate_; }
  // The identity of the committed snapshot `snapshot`, of which a transaction
  // holds the main database record `main` (snapshot_identity.h).
  std::optional<SnapshotIdentity> identify_snapshot(std::uint64_t snapshot, const MDB_stat& main) const;

  // fork() handlers: the state lock, the note's and the append gate's are held across the fork.
  void hold_locks_for_fork() {
    state_mutex_.lock();
    page_note_.hold_lock_for_fork();
    append_gate_.hold_lock_for_fork();
  }
  void release_locks_after_fork() {
    append_gate_.release_lock_after_fork();
    page_note_.release_lock_after_fork();
    state_mutex_.unlock();
  }

 private:
  // With state_mutex_ held.
  void start_map_use(bool writer);
  void end_map_use(bool writer);
  void wake_map_waiters();
  // With `lock` on state_mutex_ held: waits until no other use of the map is
  // left or the map changed since `seen`; false when a lost map ends the wait,
  // or for a read (not `writer`), a write's use.
  bool await_other_uses(std::unique_lock<std::mutex>& lock, std::uint64_t seen, bool writer);
  // With state_mutex_ held and nothing of this process reading the map.
  // LMDB makes a map at least as large as the pages that the data holds, which
  // another process may have raised: a probe must try that size.
  std::size_t map_size_lmdb_makes(std::size_t size) const;
  // False when the map could not be made: kept as it was, or lost (map_lost_).
  bool resize_map(std::size_t size);
  void apply_wanted_map_size();
  bool adopt_grown_map();
  // After mdb_env_set_mapsize, with state_mutex_ held: the map may have moved.
  void forget_map_place();
  MapPlace locate_map(MDB_txn* txn, bool read_only, int fd);
  int check_past_readable_end(std::uintptr_t start, std::size_t size, MDB_txn* txn, bool read_only);

  MDB_env* env_;
  MDB_dbi main_dbi_ = 0;
  std::mutex database_open_mutex_;
  SnapshotNoteSlot page_note_;
  ModeGate append_gate_;
  std::size_t page_size_ = 0;            // set by opened()
  std::mutex state_mutex_;               // guards the seven fields below
  std::size_t map_uses_ = 0;             // transactions begun (or beginning) and statistics reads not yet ended
  std::size_t map_writers_ = 0;          // of map_uses_, the write transactions
  std::size_t map_waiters_ = 0;          // begins waiting for the other uses to end
  std::uint64_t map_changes_ = 0;        // map resizes tried
  std::size_t map_size_ = 0;             // the map size in use in this process
  std::size_t wanted_map_size_ = 0;      // the largest map size any store asked for
  bool map_lost_ = false;                // a resize failed after LMDB had unmapped the old map
  // Where the map lies, for check_within_data_file. Transactions read these
  // without the lock: forget_map_place() changes them only while none is open,
  // and a transaction sets them only to what any other would find. LMDB does
  // not say where its map is: the first key or value past readable_end_ has it
  // worked out (map_place.h). A cache line of their own: every key and value read
  // looks at readable_end_, while every transaction's begin and end writes the
  // state lock and map_uses_.
  alignas(64) std::atomic<std::uintptr_t> map_start_{0};  // 0: not yet seen
  std::atomic<std::size_t> map_bytes_{0};        // map_size_
  std::atomic<std::uintptr_t> readable_end_{0};  // the map's bytes before it are all in the file
  // Raised whenever waiters may go on; they sleep on it without state_mutex_.
  alignas(64) std::atomic<std::uint32_t> map_use_ended_{0};
};

// Runs one shard's share of a writing call. A share that met a full map, by its
// result or as a StoreError, clears the reader slots of dead processes and runs
// once more: their snapshots may be what filled the map. Whether or not this
// call freed a slot, as another process (a reader at its open) may have freed it
// first. `met_full_map(result)` tells a result that did.
inline bool met_full_map(int code) { return code == MDB_MAP_FULL; }
template <class Share>
auto write_reclaiming_dead_readers(ShardEnvironment& env, Share&& share) -> decltype(share()) {
  try {
    auto result = share();
    if (!met_full_map(result)) return result;
  } catch (const StoreError& error) {
    if (error.code() != MDB_MAP_FULL || error.kind() != StoreError::Kind::Lmdb) throw;
  }
  env.clear_stale_readers();
  return share();
}

}  // namespace tarnu_vec
