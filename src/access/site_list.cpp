// The indexed site list: building the index, then asking it.
#include "access/site_list.h"

#include <cstring>

#include "access/site_pattern.h"

namespace qp {
namespace {

constexpr std::size_t ANCHOR_KEY = 8;
constexpr std::size_t FLOAT_KEY = 4;

// Up to 8 bytes packed into one number. Texts and entries hold no zero byte (they come from
// a request line and the settings file), so a shorter key never equals a longer one.
std::uint64_t pack(std::string_view bytes) {
  std::uint64_t key = 0;
  std::memcpy(&key, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
  return key;
}

std::size_t pair_index(unsigned char a, unsigned char b) { return static_cast<std::size_t>(a) << 8 | b; }

// The first non-empty piece of a pattern that holds a star.
std::string_view first_piece(std::string_view pattern) {
  std::size_t start = pattern.find_first_not_of('*');
  if (start == std::string_view::npos) return {};
  std::size_t end = pattern.find('*', start);
  return pattern.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

void SiteList::assign(const std::vector<std::string>& patterns) {
  patterns_.clear();
  patterns_.reserve(patterns.size());
  for (const std::string& p : patterns) patterns_.push_back(upper_ascii(p));
  matches_all_ = false;
  exact_.clear();
  anchored_.clear();
  anchored_first_.assign(256, false);
  floating_.clear();
  floating_pairs_.assign(65536, false);
  for (Bucket& b : floating_single_) b.clear();
  seen_.assign(patterns_.size(), 0);
  round_ = 0;

  for (std::uint32_t i = 0; i < patterns_.size(); ++i) {
    std::string_view p = patterns_[i];
    if (p.find('*') == std::string_view::npos) {
      exact_.emplace(p);
      continue;
    }
    std::string_view piece = first_piece(p);
    if (piece.empty()) {
      matches_all_ = true;
      continue;
    }
    if (p.front() != '*') {
      anchored_[pack(piece.substr(0, ANCHOR_KEY))].push_back(i);
      anchored_first_[static_cast<unsigned char>(piece[0])] = true;
    } else if (piece.size() == 1) {
      floating_single_[static_cast<unsigned char>(piece[0])].push_back(i);
    } else {
      std::string_view key = piece.substr(0, FLOAT_KEY);
      floating_[static_cast<std::uint32_t>(pack(key))].push_back(i);
      floating_pairs_[pair_index(static_cast<unsigned char>(key[0]), static_cast<unsigned char>(key[1]))] = true;
    }
  }
}

bool SiteList::confirm(const Bucket& bucket, std::string_view upper) const {
  for (std::uint32_t i : bucket) {
    if (seen_[i] == round_) continue;
    seen_[i] = round_;
    if (site_pattern_match_upper(upper, patterns_[i])) return true;
  }
  return false;
}

bool SiteList::any_match_upper(std::string_view upper) const {
  if (patterns_.empty()) return false;
  if (matches_all_) return true;
  if (exact_.find(upper) != exact_.end()) return true;
  if (++round_ == 0) {  // the marks wrapped: start them afresh
    seen_.assign(seen_.size(), 0);
    round_ = 1;
  }
  if (!upper.empty() && anchored_first_[static_cast<unsigned char>(upper[0])]) {
    for (std::size_t k = 1; k <= ANCHOR_KEY && k <= upper.size(); ++k) {
      auto it = anchored_.find(pack(upper.substr(0, k)));
      if (it != anchored_.end() && confirm(it->second, upper)) return true;
    }
  }
  bool any_floating = !floating_.empty();
  for (std::size_t at = 0; at < upper.size(); ++at) {
    const Bucket& single = floating_single_[static_cast<unsigned char>(upper[at])];
    if (!single.empty() && confirm(single, upper)) return true;
    if (!any_floating || at + 1 >= upper.size()) continue;
    if (!floating_pairs_[pair_index(static_cast<unsigned char>(upper[at]), static_cast<unsigned char>(upper[at + 1]))])
      continue;
    for (std::size_t k = 2; k <= FLOAT_KEY && at + k <= upper.size(); ++k) {
      auto it = floating_.find(static_cast<std::uint32_t>(pack(upper.substr(at, k))));
      if (it != floating_.end() && confirm(it->second, upper)) return true;
    }
  }
  return false;
}

}  // namespace qp
