// The main window's status bar as a model: two texts the view shows. The first part carries
// the inactivity countdown; the view redraws when the revision moves.
#pragma once
#include <cstdint>
#include <string>

namespace qp {

class StatusBar {
 public:
  static constexpr int parts = 2;

  // Out-of-range parts are ignored. Setting a part to the text it already has is no change.
  void set_text(int part, std::string text);
  const std::string& text(int part) const;
  std::uint64_t revision() const { return revision_; }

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
