// Search hits and the selection of the k best.
//
// Hits are ordered by score, higher first; equal scores (+0.0 and -0.0
// included) are ties in no particular order. A NaN score cannot be ordered:
// once at least two hits exist and one of them is NaN, the search faults,
// whatever k is, so NaN hits are counted rather than kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tarnu_vec {

struct SearchHit {
  float score;
  std::int64_t id;
};

// The candidates for the k best hits of some part of a search, in memory that
// does not grow with the number of hits: whenever 2k are kept, the k best are
// selected and the rest dropped, and later hits below the k-th best so far are
// dropped at once. Every hit added is counted, kept or not.
class HitCandidates {
 public:
  HitCandidates() = default;
  explicit HitCandidates(std::uint64_t k);

  void add(float score, std::int64_t id) {
    ++hit_count_;
    if (score != score) {
      if (nan_count_++ == 0) first_nan_ = SearchHit{score, id};
      return;
    }
    if (k_ == 0 || beaten(score)) return;
    kept_.push_back(SearchHit{score, id});
    if (kept_.size() >= limit_) cut_to_k();
  }

  // Whether a hit with this score would be dropped at once: it is below the
  // k-th best kept so far (or raised to). Such a hit may be left out without
  // adding it: it cannot be kept, and the count only tells whether fewer than
  // two hits came, which cannot be once there is a k-th best (2k hits were
  // added by then, here or in the part the floor was raised from).
  bool beaten(float score) const { return has_floor_ && score < floor_; }

  // The k-th best score kept so far, or raised to; -infinity before.
  float floor() const { return has_floor_ ? floor_ : -std::numeric_limits<float>::infinity(); }
  // Drops from now on the hits below `floor`: the k-th best of another part
  // of the same search, whose hits reach the result together with these.
  void raise_floor(float floor) {
    if (floor > this->floor()) {
      floor_ = floor;
      has_floor_ = true;
    }
  }

  // Takes in the candidates of another part of the same search.
  void merge(HitCandidates&& other);

  std::uint64_t hit_count() const { return hit_count_; }

  // The k best hits, best first. Faults when two or more hits were added and
  // one of them had a NaN score; a single NaN hit is returned as it is.
  std::vector<SearchHit> take_best();

 private:
  void cut_to_k();

  std::uint64_t k_ = 0;
  std::size_t limit_ = 0;  // kept_ is cut back to k when it reaches this size
  std::vector<SearchHit> kept_;
  bool has_floor_ = false;
  float floor_ = 0.0f;  // the k-th best score kept so far, once k were kept
  std::uint64_t hit_count_ = 0;
  std::uint64_t nan_count_ = 0;
  SearchHit first_nan_{};
};

}  // namespace tarnu_vec
