/*
 * Builds the widgets the settings pages share and converts between their text and the values kept
 * in the settings. Limits are set in two places: validators and maximum lengths stop bad typing,
 * while the reading functions check again, because setText() can put a text into a field that its
 * validator would refuse. The specialised fields are layered on the plain ones, so a port field is
 * a bounded field, which is a number field with a stricter validator. Widgets belong to the parent
 * they are given, and validators to their field.
 */
#include "ui/page_controls.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <vector>

#include "core/dialogs.h"
#include "core/settings.h"
#include "core/setup_choices.h"
#include "dialup/helper.h"

namespace qp::ui {
namespace {

// Answers only Acceptable or Invalid, never Intermediate, so a keystroke that would pass the limit
// is refused at once. With 5 digits and a highest of 65535, "65535" is taken and "65536" is not.
class BoundedValidator final : public QValidator {
 public:
  BoundedValidator(int digits, int highest, QObject* parent) : QValidator(parent), digits_(digits), highest_(highest) {}
  State validate(QString& input, int&) const override {
    if (input.size() > digits_) return Invalid;
    // isDigit() is also true for the digits of other scripts; the test against '9' leaves only 0
    // to 9.
    for (QChar c : input)
      if (!c.isDigit() || c.unicode() > '9') return Invalid;
    // Empty is acceptable so that the user can clear the field before typing a new number.
    return input.isEmpty() || input.toInt() <= highest_ ? Acceptable : Invalid;
  }

 private:
  int digits_, highest_;
};

// Takes an unsigned char on purpose: as a signed char, a UTF-8 byte such as 0xC3 would be
// negative, fall below 0x20 and be refused.
bool refused_character(unsigned char c) { return c < 0x20 || c == 0x7F || c == '['; }

class PlainTextValidator final : public QValidator {
 public:
  PlainTextValidator(const char* also_refused, QObject* parent) : QValidator(parent), also_(also_refused) {}
  State validate(QString& input, int&) const override {
    // The ASCII test has to come before the cast, which keeps only the low byte: U+015B would turn
    // into 0x5B, the "[", and be refused.
    for (QChar c : input)
      if (c.unicode() < 0x80 && (refused_character(static_cast<unsigned char>(c.unicode())) ||
                                 also_.contains(c)))
        return Invalid;
    return Acceptable;
  }

 private:
  QString also_;
};

}  // namespace

QLineEdit* plain_text_field(int id, int buffer, QWidget* parent, const char* also_refused) {
  QLineEdit* field = text_field(id, buffer, parent);
  field->setValidator(new PlainTextValidator(also_refused, field));
  return field;
}

// An empty text counts as plain.
bool is_plain_text(std::string_view text) {
  for (char c : text)
    if (refused_character(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string plain_text(std::string_view text) {
  // Without a line end find_first_of gives npos and the whole text is kept. "ab[c", a line end and
  // "d" is first cut to "ab[c", and the loop below then makes it "abc".
  text = text.substr(0, text.find_first_of("\r\n"));
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (!refused_character(static_cast<unsigned char>(c))) out += c;
  return out;
}

QLineEdit* bounded_field(int id, int digits, int highest, QWidget* parent) {
  QLineEdit* field = number_field(id, digits, parent);
  // Replaces the digits-only validator set by number_field(), so the new one has to check for
  // digits itself.
  field->setValidator(new BoundedValidator(digits, highest, field));
  return field;
}

QLineEdit* port_field(int id, QWidget* parent) { return bounded_field(id, 5, PORT_HIGHEST, parent); }

int port_number(const QLineEdit* field) {
  QString text = field->text();
  // Length and digits are checked before the conversion, so toInt() can meet neither a sign nor an
  // overflow. "00080" gives 80 and "70000" gives 0.
  if (text.isEmpty() || text.size() > 5) return 0;
  for (QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return 0;
  int port = text.toInt();
  return port <= PORT_HIGHEST ? port : 0;
}

// Where port_number() gives 0 for a port that is too big, this keeps the highest: 70000 becomes
// 65535, in the field as well as in the result.
int clamped_port(QLineEdit* field) {
  int port = field_number(field);
  if (port > PORT_HIGHEST || field->text().size() > 5) {
    port = PORT_HIGHEST;
    field->setText(QString::number(port));
  }
  return port;
}

QLineEdit* number_field(int id, int digits, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QString::number(id));
  field->setMaxLength(digits);
  field->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), field));
  // Wide enough for two more digits than the field takes, plus 12 pixels for the frame and
  // margins.
  field->setMaximumWidth(field->fontMetrics().horizontalAdvance('0') * (digits + 2) + 12);
  return field;
}

QLineEdit* text_field(int id, int buffer, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QString::number(id));
  field->setMaxLength(buffer - 1);
  return field;
}

QLabel* label(const char* text, QWidget* parent, int id) {
  auto* l = new QLabel(text, parent);
  if (id) l->setObjectName(QString::number(id));
  return l;
}

QCheckBox* check_box(int id, const char* text, const char* hint, QWidget* parent) {
  auto* c = new QCheckBox(text, parent);
  c->setObjectName(QString::number(id));
  if (hint) c->setToolTip(hint);
  return c;
}

QPushButton* push_button(int id, const char* text, const char* hint, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::number(id));
  if (hint) b->setToolTip(hint);
  return b;
}

void check_button(QButtonGroup* group, int id) {
  // An exclusive group keeps one button checked; it is let go for a moment to check none.
  group->setExclusive(false);
  for (QAbstractButton* b : group->buttons()) b->setChecked(group->id(b) == id);
  group->setExclusive(true);
}

QHBoxLayout* port_row(QLineEdit* field, UpDown* arrows, QPushButton* beside) {
  auto* row = new QHBoxLayout;
  row->addWidget(field);
  row->addWidget(arrows);
  if (beside) row->addWidget(beside);
  row->addStretch(1);
  return row;
}

void fill_profile_list(QComboBox* list) {
  if (list->count() > 0) return;
  dialog_backend().wait_cursor(true);
  std::vector<std::string> names = list_dialup_profiles();
  dialog_backend().wait_cursor(false);
  // The list stays empty when no profiles come back, so the next call asks the helper again.
  if (names.empty()) return;
  std::string pick = preselected_profile(names, read_text("dialup", "ras", "", SETUP_PROFILE_BUFFER));
  for (const std::string& name : names) list->addItem(QString::fromStdString(name));
  list->setCurrentText(QString::fromStdString(pick));
}

QRadioButton* radio_button(int id, const char* text, const char* hint, QWidget* parent) {
  auto* r = new QRadioButton(text, parent);
  r->setObjectName(QString::number(id));
  r->setToolTip(hint);
  return r;
}

std::string field_text(const QLineEdit* field) { return field->text().toStdString(); }

// atoi reads the leading digits and stops at the first other character: "12ab" gives 12, and an
// empty field 0.
int field_number(const QLineEdit* field) { return std::atoi(field->text().toLatin1().constData()); }

void set_field_text(QLineEdit* field, const std::string& text) { field->setText(QString::fromStdString(text)); }

// The buddy is not owned, and step() uses it unchecked, so it must live as long as the arrows can
// be pressed. The buttons take no focus, which leaves it in the field, and they repeat while held
// down.
UpDown::UpDown(int id, QLineEdit* buddy, int lowest, int highest, QWidget* parent)
    : QWidget(parent), buddy_(buddy), lowest_(lowest), highest_(highest) {
  setObjectName(QString::number(id));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  up_ = new QToolButton(this);
  up_->setObjectName("up");
  up_->setArrowType(Qt::UpArrow);
  down_ = new QToolButton(this);
  down_->setObjectName("down");
  down_->setArrowType(Qt::DownArrow);
  for (QToolButton* b : {up_, down_}) {
    b->setAutoRepeat(true);
    b->setFixedSize(16, 11);
    b->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(b);
  }
  connect(up_, &QToolButton::clicked, this, [this] { step(1); });
  connect(down_, &QToolButton::clicked, this, [this] { step(-1); });
}

// The number in the field is left alone, even outside the new range, until the next step brings it
// back in.
void UpDown::set_range(int lowest, int highest) {
  lowest_ = lowest;
  highest_ = highest;
}

void UpDown::step(int delta) {
  bool ok = false;
  long value = buddy_->text().toLong(&ok);
  // Starts one outside the range so that adding delta lands on its end: with 1 to 10, up goes 0 +
  // 1 = 1 and down goes 11 - 1 = 10.
  if (!ok) value = delta > 0 ? lowest_ - 1 : highest_ + 1;
  value += delta;
  if (value < lowest_) value = lowest_;
  if (value > highest_) value = highest_;
  buddy_->setText(QString::number(value));
}

}  // namespace qp::ui
