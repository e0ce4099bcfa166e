/*
 * Keeps the newest lines; overflow and clear both add to dropped_, so dropped_ plus a line's index
 * is a number that stays with that line.
 */
#include "core/status_list.h"

#include <utility>

namespace qp {

void StatusList::add(std::string text, int category) {
  if (lines_.size() >= max_lines) {
    lines_.pop_front();
    ++dropped_;
  }
  lines_.push_back(StatusLine{std::move(text), category});
  ++revision_;
  if (observer_) observer_(context_);
}

void StatusList::clear() {
  dropped_ += lines_.size();
  lines_.clear();
  ++revision_;
  if (observer_) observer_(context_);
}

StatusList& status_list() {
  static StatusList* list = new StatusList;  // lines may be posted during exit
  return *list;
}

}  // namespace qp
