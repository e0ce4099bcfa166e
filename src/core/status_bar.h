// The main window's status bar (control 5000) as a model: two parts of text. The inactivity
// countdown writes the first; the view shows both.
#pragma once
#include <cstdint>
#include <string>

namespace qp {

class StatusBar {
 public:
  static constexpr int parts = 2;

  // part 0 or 1; other numbers are ignored.
  void set_text(int part, std::string text);
  const std::string& text(int part) const;
  // Counts every change, so a view knows when to redraw.
  std::uint64_t revision() const { return revision_; }

  // One observer (the view): called after every change.
  using Observer = void (*)(void* context);
  void set_observer(Observer observer, void* context) { observer_ = observer; context_ = context; }

 private:
  std::string texts_[parts];
  std::uint64_t revision_ = 0;
  Observer observer_ = nullptr;
  void* context_ = nullptr;
};

StatusBar& status_bar();

}  // namespace qp
