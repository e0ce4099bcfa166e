// A list of site patterns asked one question: does any entry match this text? The entries are
// kept upper-cased and indexed by how a text must contain their first piece, so a request
// costs a few table lookups instead of one match per entry; every candidate the index gives
// is confirmed by the full match, so the answer is exactly that of trying each entry in turn.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qp {

class SiteList {
 public:
  void assign(const std::vector<std::string>& patterns);
  void clear() { assign({}); }
  std::size_t size() const { return patterns_.size(); }
  // `upper`: the text already upper-cased (upper_ascii).
  bool any_match_upper(std::string_view upper) const;

 private:
  using Bucket = std::vector<std::uint32_t>;  // indexes into patterns_
  bool confirm(const Bucket& bucket, std::string_view upper) const;

  std::vector<std::string> patterns_;
  bool matches_all_ = false;                  // an entry of stars only
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_set<std::string, TextHash, std::equal_to<>> exact_;  // entries without a star
  // Entries not starting with a star: the text must begin with their first piece. Keyed by
  // the piece's first ANCHOR_KEY bytes (or all of a shorter piece).
  std::unordered_map<std::uint64_t, Bucket> anchored_;
  std::vector<bool> anchored_first_;          // 256 bits: the first bytes those pieces begin with
  // Entries starting with a star: their first piece may stand anywhere. Keyed by its first
  // FLOAT_KEY bytes (or all of it); a bitmap of the first two bytes skips most positions.
  std::unordered_map<std::uint32_t, Bucket> floating_;
  std::vector<bool> floating_pairs_;          // 65,536 bits: first two bytes of the keys of 2+
  Bucket floating_single_[256];               // keys of one byte
  // Confirmation marks, so that a candidate met at many positions is matched once per text.
  mutable std::vector<std::uint32_t> seen_;
  mutable std::uint32_t round_ = 0;
};

}  // namespace qp
