// What the settings pages' tests share: the real sheet opened at a page, its controls found by
// their ids, typing as a user types, and ps.ini's keys as they stand.
#pragma once
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "platform/profile.h"
#include "ui/settings_sheet.h"
#include "ui_support.h"

namespace qp::testing {

class PageTest : public UiTest {
 protected:
  void TearDown() override {
    if (qp::ui::SettingsSheet* s = qp::ui::settings_sheet()) delete s;
    UiTest::TearDown();
  }
  qp::ui::SettingsSheet* open_page(int page) {
    sheet_ = static_cast<qp::ui::SettingsSheet*>(qp::ui::open_settings_sheet(page));
    page_ = sheet_ ? sheet_->page(page) : nullptr;
    return sheet_;
  }
  template <class T = QWidget>
  T* control(int id) const {
    T* c = page_->findChild<T*>(QString::number(id));
    EXPECT_NE(c, nullptr) << "control " << id;
    return c;
  }
  // Controls that have no id are named ("allowed.add").
  template <class T = QWidget>
  T* named(const char* name) const {
    T* c = page_->findChild<T*>(name);
    EXPECT_NE(c, nullptr) << "control " << name;
    return c;
  }
  void press(const char* name) const { named<QAbstractButton>(name)->click(); }
  // A list view's rows, columns joined by "|".
  static std::vector<std::string> rows(const QTreeWidget* view) {
    std::vector<std::string> out;
    for (int r = 0; r < view->topLevelItemCount(); ++r) {
      QStringList columns;
      for (int c = 0; c < view->columnCount(); ++c) columns << view->topLevelItem(r)->text(c);
      out.push_back(columns.join('|').toStdString());
    }
    return out;
  }
  static int selected_row(const QTreeWidget* view) {
    QTreeWidgetItem* item = view->currentItem();
    return item && item->isSelected() ? view->indexOfTopLevelItem(item) : -1;
  }
  QLineEdit* field(int id) const { return control<QLineEdit>(id); }
  void click(int id) const { control<QAbstractButton>(id)->click(); }
  // Replaces the field's text by typing, so the field's rules apply as they do to a user.
  void type(int id, const QString& text) const {
    QLineEdit* f = field(id);
    f->clear();
    QTest::keyClicks(f, text);
  }
  std::string text(int id) const { return field(id)->text().toStdString(); }
  bool enabled(int id) const { return control(id)->isEnabled(); }
  // Apply; true when every page took it.
  bool apply() const { return sheet_->apply_pages(); }
  QWidget* focused() const { return sheet_->focusWidget(); }
  std::vector<std::string> keys(const char* section) const {
    return profile_section_keys(section, settings_file_path().c_str());
  }
  std::string ini() const { return read_file(settings_file_path()); }
  std::string last_box() const { return dialogs_.boxes.empty() ? "" : dialogs_.boxes.back().text; }

  qp::ui::SettingsSheet* sheet_ = nullptr;
  qp::ui::SettingsPage* page_ = nullptr;
};

}  // namespace qp::testing
