// Controls the settings pages share: number fields that take digits only, text fields cut to
// the buffer their key is read into, and the up-down control beside a number field.
#pragma once
#include <QWidget>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace qp::ui {

// A field for a count or a port: digits only (so no sign, letter or line end can be typed or
// pasted), at most `digits` of them.
QLineEdit* number_field(int id, int digits, QWidget* parent);
// A field for a port: digits only, never more than PORT_HIGHEST.
inline constexpr int PORT_HIGHEST = 65535;
QLineEdit* port_field(int id, QWidget* parent);
// A field for a text read into a buffer of `buffer` bytes: at most buffer - 1 characters.
QLineEdit* text_field(int id, int buffer, QWidget* parent);
QLabel* label(const char* text, QWidget* parent, int id = 0);
// A check box or a button with its id and hint.
QCheckBox* check_box(int id, const char* text, const char* hint, QWidget* parent);
QPushButton* push_button(int id, const char* text, const char* hint, QWidget* parent);

// Fills an empty dial-up profile list from the dial-up helper (under the wait cursor: the helper
// may have to be started first) and selects the profile [dialup] "ras" names exactly, else the
// first. A list that has entries is left as it is.
void fill_profile_list(QComboBox* list);

// The field's text for ps.ini (UTF-8), and its number as the settings read one (0 when it does
// not start with one).
std::string field_text(const QLineEdit* field);
int field_number(const QLineEdit* field);
void set_field_text(QLineEdit* field, const std::string& text);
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

}  // namespace qp::ui
