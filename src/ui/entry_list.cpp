/*
 * Keeps a list view's rows and selection in step with row numbers, and runs the add, edit, save
 * and delete cycle on top of them. A button click changes state_ first, then calls the page's
 * hooks to enable the fields, fill them or store them. Selection changes come back through
 * selection_changed(), which ends a running edit unless save() itself is causing them.
 */
#include "ui/entry_list.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace qp::ui {

QTreeWidget* list_view(int id, const QStringList& columns, QWidget* parent) {
  auto* view = new QTreeWidget(parent);
  view->setObjectName(QString::number(id));
  view->setRootIsDecorated(false);
  view->setUniformRowHeights(true);  // lists of thousands of rows lay out at once
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setAllColumnsShowFocus(true);
  if (columns.size() < 2) {
    view->setColumnCount(1);
    view->setHeaderHidden(true);
  } else {
    view->setHeaderLabels(columns);
    // The first column (a name) takes the room the others (numbers, short texts) leave.
    view->header()->setStretchLastSection(false);
    view->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // This must follow the call above, which sets the mode of all sections and would undo the
    // stretch of column 0.
    view->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  }
  return view;
}

QHBoxLayout* list_with_buttons(QTreeWidget* view, std::initializer_list<QWidget*> buttons) {
  auto* row = new QHBoxLayout;
  row->addWidget(view, 1);
  auto* column = new QVBoxLayout;
  for (QWidget* b : buttons) column->addWidget(b);
  column->addStretch(1);
  row->addLayout(column);
  return row;
}

QHBoxLayout* buttons_at_right(std::initializer_list<QWidget*> buttons) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (QWidget* b : buttons) row->addWidget(b);
  return row;
}

int RowList::selected() const {
  QTreeWidgetItem* current = view_->currentItem();
  // Qt can keep a current item that is not selected, so both are checked before a row counts.
  if (!current || !current->isSelected()) return -1;
  return view_->indexOfTopLevelItem(current);
}

void RowList::select(int n) {
  QTreeWidgetItem* item = row(n);
  if (!item) {
    view_->clearSelection();
    view_->setCurrentItem(nullptr);
    return;
  }
  view_->setCurrentItem(item);
  item->setSelected(true);
  view_->scrollToItem(item);
}

QTreeWidgetItem* RowList::row(int n) const {
  return n >= 0 && n < view_->topLevelItemCount() ? view_->topLevelItem(n) : nullptr;
}

QTreeWidgetItem* RowList::new_row() {
  auto* item = new QTreeWidgetItem;
  view_->addTopLevelItem(item);
  return item;
}

void RowList::set_rows(std::vector<QTreeWidgetItem*> rows) {
  // clear() deletes the old items; the view then owns the new ones.
  view_->clear();
  view_->addTopLevelItems(QList<QTreeWidgetItem*>(rows.begin(), rows.end()));
  select(-1);
}

// The rule is applied to the count after removal. With five rows, deleting row 2 selects row 1
// under previous and row 2, the former row 3, under next; deleting row 4 under next selects row 3.
void RowList::remove_row(int n, AfterDelete rule) {
  delete view_->takeTopLevelItem(n);
  int count = view_->topLevelItemCount();
  if (count == 0) return select(-1);
  if (rule == AfterDelete::previous) select(n > 0 ? n - 1 : 0);
  else select(n < count ? n : count - 1);
}

// Being a child of the view, this object is deleted with it. The list is held by reference and
// must outlive it, and the fields hook must be callable already, since set_state() runs here.
EntryEditing::EntryEditing(RowList& list, Hooks hooks, QAbstractButton* add, QAbstractButton* edit,
                           QAbstractButton* remove, QAbstractButton* save, QAbstractButton* cancel)
    : QObject(list.view()), list_(list), hooks_(std::move(hooks)), save_(save), cancel_(cancel) {
  connect(add, &QAbstractButton::clicked, this, [this] { this->add(); });
  connect(edit, &QAbstractButton::clicked, this, [this] { this->edit(); });
  connect(remove, &QAbstractButton::clicked, this, [this] { this->remove(); });
  connect(save, &QAbstractButton::clicked, this, [this] { this->save(); });
  connect(cancel, &QAbstractButton::clicked, this, [this] { end(); });
  connect(list.view(), &QTreeWidget::itemSelectionChanged, this, [this] { selection_changed(); });
  set_state(idle);
}

void EntryEditing::set_state(int state) {
  state_ = state;
  bool on = state != idle;
  hooks_.fields(on);
  save_->setEnabled(on);
  cancel_->setEnabled(on);
}

void EntryEditing::end() {
  set_state(idle);
  hooks_.show(list_.selected());
}

void EntryEditing::add() {
  set_state(adding);
  hooks_.show(-1);
}

void EntryEditing::edit() {
  int n = list_.selected();
  if (n < 0) return;
  // The row number itself is the state, so editing row 3 makes edited_row() return 3.
  set_state(n);
  hooks_.show(n);
}

void EntryEditing::save() {
  if (!editing()) return;
  // The stored entry is selected while it is stored; that is not a selection by the user.
  storing_ = true;
  bool stored = hooks_.save(edited_row());
  storing_ = false;
  if (stored) end();
}

void EntryEditing::remove() {
  int n = list_.selected();
  if (n < 0) return;
  // Going idle first means that selection signals raised by the removal find no edit to end.
  set_state(idle);
  hooks_.remove(n);
  hooks_.show(list_.selected());
}

void EntryEditing::selection_changed() {
  if (storing_) return;
  if (editing()) set_state(idle);
  hooks_.show(list_.selected());
}

}  // namespace qp::ui
