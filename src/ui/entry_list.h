// The lists the settings pages edit (sites, words, mailboxes, user-defined services, web
// filters): the entries in the page's order beside a list view showing one row each, with the
// selection rules of adding, replacing and deleting; and the Add, Edit, Save, Cancel and
// Delete of the lists whose entry is edited in fields beside them.
#pragma once
#include <QObject>
#include <QStringList>
#include <QTreeWidget>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

class QAbstractButton;
class QHBoxLayout;

namespace qp::ui {

// The most entries any list is read with (the engine's readers stop there), so also the most
// a page fills or imports into one.
inline constexpr int LIST_ENTRIES_MAX = 32000;

// A list view of rows with these column titles; one title or none: a single column without a
// header.
QTreeWidget* list_view(int id, const QStringList& columns, QWidget* parent);

// The view with its buttons (Add, Edit, Delete) in a column at its right.
QHBoxLayout* list_with_buttons(QTreeWidget* view, std::initializer_list<QWidget*> buttons);
// Buttons in a row at the right (Save, Cancel).
QHBoxLayout* buttons_at_right(std::initializer_list<QWidget*> buttons);

// Which row a delete leaves selected: the one before (or the first), or the one that takes
// the deleted row's place (or the new last one).
enum class AfterDelete { previous, next };

// The view's side, by row number.
class RowList {
 public:
  explicit RowList(QTreeWidget* view) : view_(view) {}
  QTreeWidget* view() const { return view_; }
  // The selected row, -1 when none.
  int selected() const;
  // Selects row n (out of range: none) and scrolls it into view.
  void select(int n);

 protected:
  QTreeWidgetItem* row(int n) const;
  QTreeWidgetItem* new_row();
  void set_rows(std::vector<QTreeWidgetItem*> rows);
  void remove_row(int n, AfterDelete rule);

 private:
  QTreeWidget* view_;
};

template <class Entry>
class EntryList : public RowList {
 public:
  // Fills a row's columns (and picture) from an entry.
  using Show = void (*)(const Entry&, QTreeWidgetItem*);
  EntryList(QTreeWidget* view, Show show) : RowList(view), show_(show) {}

  const std::vector<Entry>& entries() const { return entries_; }
  int size() const { return static_cast<int>(entries_.size()); }
  const Entry& at(int n) const { return entries_[static_cast<std::size_t>(n)]; }

  // Replaces the whole list; nothing is selected.
  void assign(std::vector<Entry> entries);
  // Appends an entry and selects it.
  void append(Entry entry) {
    entries_.push_back(std::move(entry));
    show_(entries_.back(), new_row());
    select(size() - 1);
  }
  void replace(int n, Entry entry) {
    entries_[static_cast<std::size_t>(n)] = std::move(entry);
    show_(at(n), row(n));
  }
  void remove(int n, AfterDelete rule) {
    entries_.erase(entries_.begin() + n);
    remove_row(n, rule);
  }

 private:
  std::vector<Entry> entries_;
  Show show_;
};

// Add, Edit, Save, Cancel and Delete of a list whose entry is edited in fields beside it. The
// fields take input only while an entry is being added or edited; selecting a row shows its
// entry and ends an edit.
class EntryEditing : public QObject {
 public:
  struct Hooks {
    std::function<void(int row)> show;   // fills the fields from entry `row`; -1: a new entry
    std::function<bool(int row)> save;   // checks the fields and stores them as entry `row`
                                         // (-1: appended); false: refused, the edit goes on
    std::function<void(int row)> remove;
    std::function<void(bool on)> fields; // enables or disables the fields
  };
  EntryEditing(RowList& list, Hooks hooks, QAbstractButton* add, QAbstractButton* edit,
               QAbstractButton* remove, QAbstractButton* save, QAbstractButton* cancel);

  bool editing() const { return state_ != idle; }
  // The entry being edited, -1 while a new one is added or nothing is edited.
  int edited_row() const { return state_ >= 0 ? state_ : -1; }
  // Ends an edit without storing it, the fields showing the selected entry.
  void end();
  // The buttons' commands.
  void add();
  void edit();
  void save();
  void remove();

 private:
  static constexpr int idle = -2, adding = -1;  // else the row being edited
  void set_state(int state);
  void selection_changed();

  RowList& list_;
  Hooks hooks_;
  QAbstractButton* save_;
  QAbstractButton* cancel_;
  int state_ = idle;
  bool storing_ = false;
};

template <class Entry>
void EntryList<Entry>::assign(std::vector<Entry> entries) {
  entries_ = std::move(entries);
  std::vector<QTreeWidgetItem*> rows;
  rows.reserve(entries_.size());
  for (const Entry& e : entries_) {
    rows.push_back(new QTreeWidgetItem);
    show_(e, rows.back());
  }
  set_rows(std::move(rows));
}

}  // namespace qp::ui
