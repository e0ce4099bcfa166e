// The status list's lines as a model; the main window's list box shows it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace qp {

struct StatusLine {
  std::string text;
  int category = 0;
};

class StatusList {
 public:
  static constexpr std::size_t max_lines = 501;

  // Lines are kept only while a main window shows the list (start-up attaches it).
  void attach() { attached_ = true; }
  void detach() { attached_ = false; }
  bool attached() const { return attached_; }

  // Appends, dropping the oldest line first when max_lines are held.
  void add(std::string text, int category);
  void clear();
  std::size_t size() const { return lines_.size(); }
  const StatusLine& line(std::size_t i) const { return lines_[i]; }
  // Counts every change, so a view knows when to redraw.
  std::uint64_t revision() const { return revision_; }
  // Lines removed from the front since the start (a view keeps its scroll place with it).
  std::uint64_t dropped() const { return dropped_; }

  // One observer (the view): called after every change.
  using Observer = void (*)(void* context);
  void set_observer(Observer observer, void* context) { observer_ = observer; context_ = context; }

 private:
  std::deque<StatusLine> lines_;
  bool attached_ = false;
  std::uint64_t revision_ = 0;
  std::uint64_t dropped_ = 0;
  Observer observer_ = nullptr;
  void* context_ = nullptr;
};

StatusList& status_list();

}  // namespace qp
