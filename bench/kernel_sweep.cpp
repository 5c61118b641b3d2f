// Every scoring kernel this CPU runs, over the vector pages of a store, on one
// thread, beside a plain read of the same bytes; and the kernel the module
// picks. The passes take turns (the read, then each kernel), so that a change
// in the machine's load touches all of them alike.
//
//     kernel_sweep STORE_DIR SHARDS DIM PASSES
//
// Prints a line per measurement, its median seconds over the timed passes:
//     read SECONDS
//     KERNEL SECONDS SAME    (SAME: 1 when its scores are the scalar kernel's, bit for bit)
//     picked KERNEL
// Built and run by bench/peers/widths.py. The kernels live in an anonymous
// namespace of their source, which is compiled here as part of this program.
#include "vectors/score_kernel.cpp"

#include <lmdb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "store/keys.h"

namespace {

using tarnu_vec::ScoreKernel;
using tarnu_vec::StridedRun;

struct Page {
  const char* records;
  std::size_t count;
  bool shard_goes_on;  // the next page is of the same shard
};

// The pages of every shard in walk order, read in place from the maps; the
// environments and transactions stay open until the program ends.
bool gather_pages(const std::string& directory, int shards, std::size_t record_len, std::vector<Page>& pages) {
  for (int shard = 0; shard < shards; ++shard) {
    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    MDB_cursor* cursor = nullptr;
    const std::string path = directory + "/shard_" + std::to_string(shard);
    if (mdb_env_create(&env) != MDB_SUCCESS || mdb_env_open(env, path.c_str(), MDB_RDONLY | MDB_NOTLS, 0644) != MDB_SUCCESS ||
        mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != MDB_SUCCESS || mdb_dbi_open(txn, nullptr, 0, &dbi) != MDB_SUCCESS ||
        mdb_cursor_open(txn, dbi, &cursor) != MDB_SUCCESS) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return false;
    }
    MDB_val key{tarnu_vec::PAGE_WALK_START.size(), const_cast<char*>(tarnu_vec::PAGE_WALK_START.data())}, value;
    const std::size_t first = pages.size();
    for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      const std::string_view key_bytes(static_cast<const char*>(key.mv_data), key.mv_size);
      if (key_bytes.empty() || key_bytes[0] != tarnu_vec::PAGE_KEY_TAG) break;
      if (!tarnu_vec::is_page_key(key_bytes)) continue;
      pages.push_back({static_cast<const char*>(value.mv_data), value.mv_size / record_len, true});
    }
    if (pages.size() > first) pages.back().shard_goes_on = false;
  }
  return true;
}

// Each page as the search scores it: its vectors at the record stride, the
// head of the shard's next page fetched ahead.
void score_all(const ScoreKernel& kernel, const std::vector<Page>& pages, const std::vector<float>& query,
               std::size_t record_len, std::vector<float>& scores) {
  float* out = scores.data();
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const StridedRun next = pages[p].shard_goes_on ? StridedRun{pages[p + 1].records + 8, pages[p + 1].count}
                                                   : StridedRun{nullptr, 0};
    kernel.strided(query.data(), query.size(), record_len, StridedRun{pages[p].records + 8, pages[p].count}, next, out);
    out += pages[p].count;
  }
}

// Four independent sums, so that the adds keep up with the loads (as
// bench/read_bandwidth.cpp).
std::uint64_t read_all(const std::vector<Page>& pages, std::size_t record_len) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  for (const Page& page : pages) {
    const std::size_t words = page.count * record_len / 8;
    std::uint64_t word[4];
    std::size_t i = 0;
    for (; i + 4 <= words; i += 4) {
      std::memcpy(word, page.records + 8 * i, sizeof word);
      a += word[0];
      b += word[1];
      c += word[2];
      d += word[3];
    }
  }
  return a + b + c + d;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s STORE_DIR SHARDS DIM PASSES\n", argv[0]);
    return 2;
  }
  const int shards = std::atoi(argv[2]);
  const std::size_t dim = std::strtoull(argv[3], nullptr, 10);
  const int passes = std::max(1, std::atoi(argv[4]));
  const std::size_t record_len = 8 + 4 * dim;
  std::vector<Page> pages;
  if (!gather_pages(argv[1], shards, record_len, pages)) return 1;
  std::size_t records = 0;
  for (const Page& page : pages) records += page.count;

  std::vector<float> query(dim);
  for (std::size_t j = 0; j < dim; ++j) query[j] = static_cast<float>((j * 7919) % 1000) / 500.0f - 1.0f;
  const std::vector<tarnu_vec::ScoreKernelChoice> kernels = tarnu_vec::runnable_score_kernels();
  std::vector<std::vector<float>> scores(kernels.size(), std::vector<float>(records));
  std::vector<std::vector<double>> seconds(kernels.size() + 1);
  // An untimed pass first maps the pages into this process.
  std::uint64_t checksum = read_all(pages, record_len);
  for (int pass = 0; pass < passes; ++pass) {
    auto begun = std::chrono::steady_clock::now();
    checksum += read_all(pages, record_len);
    seconds[0].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    for (std::size_t k = 0; k < kernels.size(); ++k) {
      begun = std::chrono::steady_clock::now();
      score_all(kernels[k].kernel, pages, query, record_len, scores[k]);
      seconds[k + 1].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    }
  }
  std::printf("read %.9f\n", median(seconds[0]));
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    const bool same = std::memcmp(scores[k].data(), scores[0].data(), records * sizeof(float)) == 0;
    std::printf("%s %.9f %d\n", kernels[k].name, median(seconds[k + 1]), same ? 1 : 0);
  }
  std::printf("picked %s\n", tarnu_vec::score_kernel().name);
  return checksum == 42 ? 3 : 0;  // the sums are used
}
