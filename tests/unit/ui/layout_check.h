// What a person sees wrong in a window's layout: a control narrower than its text needs, or
// two controls drawn over each other. Windows placed by formulas rather than Qt layouts get
// these wrong for fonts other than the one they were tried with.
#pragma once
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <string>
#include <vector>

namespace qp::testing {

inline std::vector<std::string> layout_faults(const QWidget* window) {
  std::vector<std::string> faults;
  auto name = [](const QWidget* w) {
    if (auto* b = qobject_cast<const QAbstractButton*>(w); b && !b->text().isEmpty()) return b->text().toStdString();
    if (auto* l = qobject_cast<const QLabel*>(w); l && !l->text().isEmpty()) return l->text().left(30).toStdString();
    return w->objectName().toStdString();
  };
  std::vector<std::pair<const QWidget*, QRect>> controls;
  for (const QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window)) continue;
    bool control = qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLabel*>(w) ||
                   qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
                   qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QAbstractScrollArea*>(w);
    // Parts of a compound control (a spin box's edit, a scroll area's bars) belong to it.
    for (const QWidget* p = w->parentWidget(); control && p && p != window; p = p->parentWidget())
      if (qobject_cast<const QAbstractSpinBox*>(p) || qobject_cast<const QComboBox*>(p) ||
          qobject_cast<const QAbstractScrollArea*>(p))
        control = false;
    if (!control) continue;
    auto* label = qobject_cast<const QLabel*>(w);
    auto* push = qobject_cast<const QPushButton*>(w);
    // A push button's size hint holds the style's least width; its text needs less.
    int needed = w->sizeHint().width();
    if (push) {
      needed = push->fontMetrics().horizontalAdvance(QString(push->text()).remove(u'&')) +
               push->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, push);
      if (!push->icon().isNull()) needed += push->iconSize().width() + 4;
    }
    auto* button = qobject_cast<const QAbstractButton*>(w);
    const bool one_line = (button && !button->text().isEmpty()) || (label && !label->wordWrap());
    if (one_line && w->width() < needed)
      faults.push_back(name(w) + ": " + std::to_string(w->width()) + " wide, its text needs " + std::to_string(needed));
    if (label && label->wordWrap() && label->height() < label->heightForWidth(label->width()))
      faults.push_back(name(w) + ": " + std::to_string(label->height()) + " high, its lines need " +
                       std::to_string(label->heightForWidth(label->width())));
    controls.emplace_back(w, QRect(w->mapTo(window, QPoint(0, 0)), w->size()));
  }
  for (std::size_t i = 0; i < controls.size(); ++i)
    for (std::size_t j = i + 1; j < controls.size(); ++j)
      if (controls[i].second.intersects(controls[j].second))
        faults.push_back(name(controls[i].first) + " overlaps " + name(controls[j].first));
  return faults;
}

}  // namespace qp::testing
