// The status list (control 1000): the core model's lines, owner-drawn with a 16-pixel picture
// per category, the newest line kept the last visible one.
#pragma once
#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <vector>

#include "core/status_list.h"

namespace qp::ui {

// A copy of the model's lines that follows its changes as row removals and insertions.
class StatusListModel : public QAbstractListModel {
 public:
  static constexpr int CategoryRole = Qt::UserRole + 1;
  explicit StatusListModel(QObject* parent = nullptr);
  ~StatusListModel() override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // Brings the copy up to the core model.
  void sync();

 private:
  std::vector<StatusLine> lines_;
  std::uint64_t dropped_ = 0;
};

class StatusItemDelegate : public QStyledItemDelegate {
 public:
  static constexpr int item_height = 16;
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The horizontal scroll extent.
  void set_extent(int pixels) { extent_ = pixels; }
  int extent() const { return extent_; }

 private:
  int extent_ = 500;
};

class StatusListView : public QListView {
 public:
  explicit StatusListView(QWidget* parent);
  StatusListModel* lines() const { return model_; }
  StatusItemDelegate* delegate() const { return delegate_; }

 private:
  StatusListModel* model_;
  StatusItemDelegate* delegate_;
};

}  // namespace qp::ui
