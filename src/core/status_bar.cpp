/*
 * Holds the status bar's texts: setting a text equal to the one held neither raises the revision
 * nor calls the observer, and an unknown part reads as empty.
 */
#include "core/status_bar.h"

#include <utility>

namespace qp {

void StatusBar::set_text(int part, std::string text) {
  if (part < 0 || part >= parts) return;
  if (texts_[part] == text) return;
  texts_[part] = std::move(text);
  ++revision_;
  if (observer_) observer_(context_);
}

const std::string& StatusBar::text(int part) const {
  static const std::string none;
  return part >= 0 && part < parts ? texts_[part] : none;
}

StatusBar& status_bar() {
  static StatusBar* bar = new StatusBar;  // written during exit too
  return *bar;
}

}  // namespace qp
