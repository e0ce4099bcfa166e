// Controls the settings pages share: number fields that take digits only, text fields cut to
// the buffer their key is read into, the up-down control beside a number field, and buttons
// and check boxes carrying their control id and hint.
#pragma once
#include <QWidget>
#include <string>
#include <string_view>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QToolButton;

namespace qp::ui {

// A field for a count or a port: digits only (so no sign, letter or line end can be typed or
// pasted), at most `digits` of them.
QLineEdit* number_field(int id, int digits, QWidget* parent);
// A number field that never holds more than `highest` (an hour, a port).
QLineEdit* bounded_field(int id, int digits, int highest, QWidget* parent);
// A field for a port: digits only, never more than PORT_HIGHEST.
inline constexpr int PORT_HIGHEST = 65535;
QLineEdit* port_field(int id, QWidget* parent);
// A field for a text read into a buffer of `buffer` bytes: at most buffer - 1 characters.
QLineEdit* text_field(int id, int buffer, QWidget* parent);
QLabel* label(const char* text, QWidget* parent, int id = 0);
// A check box or a button with its id and hint.
QCheckBox* check_box(int id, const char* text, const char* hint, QWidget* parent);
QPushButton* push_button(int id, const char* text, const char* hint, QWidget* parent);
QRadioButton* radio_button(int id, const char* text, const char* hint, QWidget* parent);

// Checks the button of `id` in an exclusive group, or none when no button has that id (a
// stored value the page has no button for).
void check_button(QButtonGroup* group, int id);

// Texts that go into ps.ini from a field, a dialog or an imported file never hold a line end
// or another control character (a value ends at its line end) nor "[" (what starts a section).
// A text field that refuses them, and `also_refused` besides (the "#" between a filter's fields).
QLineEdit* plain_text_field(int id, int buffer, QWidget* parent, const char* also_refused = "");
bool is_plain_text(std::string_view text);
// A text from a dialog or a file made plain: cut at its first line end, without "[" and the
// other control characters.
std::string plain_text(std::string_view text);

// Fills an empty dial-up profile list from the dial-up helper (under the wait cursor: the helper
// may have to be started first) and selects the profile [dialup] "ras" names exactly, else the
// first. A list that has entries is left as it is.
void fill_profile_list(QComboBox* list);

// The field's text for ps.ini (UTF-8), and its number as the settings read one (0 when it does
// not start with one).
std::string field_text(const QLineEdit* field);
int field_number(const QLineEdit* field);
void set_field_text(QLineEdit* field, const std::string& text);
// The field's port when it holds one, in digits, from 1 to PORT_HIGHEST; else 0 (empty, 0,
// too big, or letters from a ps.ini edited by hand).
int port_number(const QLineEdit* field);
// A port field's number cut to PORT_HIGHEST, the field showing what is kept (a ps.ini edited by
// hand can put more into it than typing can).
int clamped_port(QLineEdit* field);

// The arrows beside a number field: each press steps the field's number by one, kept within
// the range (a text that is not a number starts from the end the step moves away from).
class UpDown : public QWidget {
  Q_OBJECT

 public:
  UpDown(int id, QLineEdit* buddy, int lowest, int highest, QWidget* parent);
  void set_range(int lowest, int highest);
  int lowest() const { return lowest_; }
  int highest() const { return highest_; }
  void step(int delta);
  QToolButton* up() const { return up_; }
  QToolButton* down() const { return down_; }

 private:
  QLineEdit* buddy_;
  QToolButton* up_ = nullptr;
  QToolButton* down_ = nullptr;
  int lowest_, highest_;
};

// A number field with its arrows and, when given, a button beside it.
QHBoxLayout* port_row(QLineEdit* field, UpDown* arrows, QPushButton* beside = nullptr);

}  // namespace qp::ui
