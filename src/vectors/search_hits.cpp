#include "vectors/search_hits.h"

#include <algorithm>
#include <limits>

#include "store/fault.h"

namespace tarnu_vec {
namespace {

constexpr const char* UNORDERED_SCORE_FAULT =
    "an expected value was missing: a similarity score is NaN and cannot be ordered";

// Reserved up front; larger k grow the list as hits come.
constexpr std::size_t INITIAL_ROOM = 1024;

bool better(const SearchHit& a, const SearchHit& b) { return a.score > b.score; }

}  // namespace

HitCandidates::HitCandidates(std::uint64_t k) : k_(k) {
  const std::uint64_t largest = std::numeric_limits<std::size_t>::max() / 2;
  limit_ = k_ == 0 ? 0 : (k_ >= largest ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(2 * k_));
  if (k_ != 0) kept_.reserve(std::min<std::size_t>(limit_, INITIAL_ROOM));
}

void HitCandidates::cut_to_k() {
  const std::size_t k = static_cast<std::size_t>(k_);
  if (kept_.size() <= k) return;
  std::nth_element(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(k - 1), kept_.end(), better);
  kept_.resize(k);
  // After the selection kept_[k-1] is the k-th best, and nothing below it can
  // be among the k best any more (nor below a higher floor raised to).
  raise_floor(kept_[k - 1].score);
}

void HitCandidates::merge(HitCandidates&& other) {
  if (other.nan_count_ != 0 && nan_count_ == 0) first_nan_ = other.first_nan_;
  nan_count_ += other.nan_count_;
  hit_count_ += other.hit_count_;
  if (k_ == 0) return;
  for (const SearchHit& hit : other.kept_) {
    if (beaten(hit.score)) continue;
    kept_.push_back(hit);
    if (kept_.size() >= limit_) cut_to_k();
  }
  other.kept_.clear();
}

std::vector<SearchHit> HitCandidates::take_best() {
  if (nan_count_ != 0 && hit_count_ >= 2) raise_fault(UNORDERED_SCORE_FAULT);
  if (nan_count_ != 0) {  // the one hit there is
    if (k_ == 0) return {};
    return {first_nan_};
  }
  cut_to_k();
  std::sort(kept_.begin(), kept_.end(), better);
  return std::move(kept_);
}

}  // namespace tarnu_vec
