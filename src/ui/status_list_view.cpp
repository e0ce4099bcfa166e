/*
 * Shows the core status list in a Qt list view. The model keeps its own copy of the lines and
 * registers itself as the list's observer; on a notification it compares drop counts and sizes,
 * and reports the difference to Qt as rows removed at the front and rows added at the end. The
 * view scrolls down on each insertion, and the delegate paints a row from its text and category.
 */
#include "ui/status_list_view.h"

#include <QPainter>
#include <QScrollBar>

#include "ui/art.h"

namespace qp::ui {

StatusListModel::StatusListModel(QObject* parent) : QAbstractListModel(parent) {
  // The starting point for sync(): lines dropped before this copy was made must not be counted
  // against it.
  dropped_ = status_list().dropped();
  for (std::size_t i = 0; i < status_list().size(); ++i) lines_.push_back(status_list().line(i));
  status_list().set_observer([](void* self) { static_cast<StatusListModel*>(self)->sync(); }, this);
}

// The observer holds a bare pointer to this model, so it is unhooked before the model goes.
StatusListModel::~StatusListModel() { status_list().set_observer(nullptr, nullptr); }

int StatusListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant StatusListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= lines_.size()) return {};
  const StatusLine& line = lines_[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole) return QString::fromStdString(line.text);
  if (role == CategoryRole) return line.category;
  return {};
}

// For example, with 5 lines held, 2 dropped and 3 added since, the list has 6: rows 0 to 1 go, 3
// lines remain, and rows 3 to 5 are inserted.
void StatusListModel::sync() {
  const StatusList& list = status_list();
  // Lines the model dropped from its front since the last look (all of them on a clear).
  std::uint64_t gone = list.dropped() - dropped_;
  // Lines can be added and dropped again between two looks, so more may be gone than the copy ever
  // held.
  if (gone > lines_.size()) gone = lines_.size();
  if (gone > 0) {
    // Qt takes an inclusive last row and must be told before the lines change.
    beginRemoveRows(QModelIndex(), 0, static_cast<int>(gone) - 1);
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(gone));
    endRemoveRows();
  }
  dropped_ = list.dropped();
  // Whatever the model holds beyond the copy is new at the end.
  if (list.size() > lines_.size()) {
    std::size_t first = lines_.size();
    beginInsertRows(QModelIndex(), static_cast<int>(first), static_cast<int>(list.size()) - 1);
    for (std::size_t i = first; i < list.size(); ++i) lines_.push_back(list.line(i));
    endInsertRows();
  } else if (list.size() < lines_.size()) {  // never by add(); resynchronise from scratch
    // A reset emits no rowsInserted, so this path does not scroll the view.
    beginResetModel();
    lines_.clear();
    for (std::size_t i = 0; i < list.size(); ++i) lines_.push_back(list.line(i));
    endResetModel();
  }
}

void StatusItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  painter->save();
  bool selected = option.state & QStyle::State_Selected;
  const QPalette& palette = option.palette;
  painter->fillRect(option.rect, selected ? palette.highlight() : palette.base());
  painter->setPen(selected ? palette.highlightedText().color() : palette.text().color());
  // Leaves the left 16 pixels to the picture.
  QRect text_rect = option.rect.adjusted(16, 0, 0, 0);
  painter->drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, index.data().toString());
  // The pictures are drawn with an alpha channel: their background stays the row's.
  QPixmap pixmap = category_picture(index.data(StatusListModel::CategoryRole).toInt());
  painter->drawPixmap(option.rect.left(), option.rect.top() + (option.rect.height() - 16) / 2, pixmap);
  painter->restore();
}

QSize StatusItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  // The same for every row whatever its text, as setUniformItemSizes(true) requires.
  return QSize(extent_, item_height);
}

StatusListView::StatusListView(QWidget* parent) : QListView(parent) {
  setObjectName("1000");
  setToolTip("Event log viewer");
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // setModel() and setItemDelegate() take no ownership; the view frees both as their parent.
  model_ = new StatusListModel(this);
  delegate_ = new StatusItemDelegate(this);
  setModel(model_);
  setItemDelegate(delegate_);
  // The newest line is the last visible one.
  connect(model_, &QAbstractItemModel::rowsInserted, this, [this] { scrollToBottom(); });
}

}  // namespace qp::ui
