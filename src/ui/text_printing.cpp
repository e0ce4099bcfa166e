#include "ui/text_printing.h"

#include <QFontMetricsF>
#include <QPageLayout>
#include <QPainter>
#include <QPrinter>
#include <algorithm>

#include "core/dialogs.h"

namespace qp::ui {
namespace {

bool blank(QChar c) { return c == u' ' || c == u'\t'; }

// The longest start of `rest` that fits: doubling from a short start until one does not fit,
// then halving between, so a piece costs measures of about its own length however long the
// rest of the line is (a line of a binary file may run for a megabyte).
qsizetype longest_fitting(QStringView rest, const std::function<bool(QStringView)>& fits) {
  qsizetype low = 0;  // fits
  qsizetype high = 0;  // does not fit
  for (qsizetype probe = 64;; probe *= 2) {
    qsizetype n = std::min(probe, rest.size());
    if (!fits(rest.left(n))) {
      high = n;
      break;
    }
    low = n;
    if (n == rest.size()) return n;
  }
  while (high - low > 1) {
    qsizetype middle = low + (high - low) / 2;
    if (fits(rest.left(middle))) low = middle;
    else high = middle;
  }
  return low;
}

}  // namespace

QStringList break_line(const QString& line, const std::function<bool(QStringView)>& fits) {
  if (line.isEmpty()) return {QString()};
  QStringList pieces;
  qsizetype at = 0;
  while (at < line.size()) {
    QStringView rest = QStringView(line).mid(at);
    qsizetype fit = std::max<qsizetype>(longest_fitting(rest, fits), 1);
    qsizetype cut = fit;
    if (fit < rest.size()) {
      for (qsizetype i = fit - 1; i >= std::max<qsizetype>(fit / 2, 1); --i) {
        if (blank(rest[i])) {
          cut = i;
          break;
        }
      }
    }
    pieces.push_back(rest.left(cut).toString());
    at += cut;
    while (at < line.size() && blank(line[at])) ++at;
  }
  return pieces;
}

bool ask_for_printer(QPrinter& printer, int& copies) {
  DialogBackend::PrintSetup setup;
  setup.printer = &printer;
  if (dialog_backend().print_dialog(setup) != 1) return false;
  if (!setup.file.empty()) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(setup.file));
  }
  copies = std::max(1, setup.copies);
  printer.setCopyCount(1);  // the copies are printed here, one after another
  return true;
}

bool print_lines(QPrinter& printer, const QString& title, const QStringList& lines, int copies, const QFont& font) {
  printer.setDocName(title);
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  painter.setFont(font);
  QFontMetricsF metrics(painter.font(), painter.device());
  // The paper less the unprintable margin on both sides, measured at its left and top.
  QPageLayout layout = printer.pageLayout();
  QRect paper = layout.fullRectPixels(printer.resolution());
  QRect printable = layout.paintRectPixels(printer.resolution());
  qreal width = paper.width() - 2 * (printable.left() - paper.left());
  qreal height = paper.height() - 2 * (printable.top() - paper.top());
  qreal line_height = metrics.height() + metrics.leading();
  auto fits = [&](QStringView text) { return metrics.horizontalAdvance(text.toString()) <= width; };
  for (int copy = 0; copy < copies; ++copy) {
    if (copy > 0) printer.newPage();
    qreal y = 0;
    for (const QString& line : lines) {
      for (const QString& piece : break_line(line, fits)) {
        if (y > 0 && y + line_height > height) {
          printer.newPage();
          y = 0;
        }
        painter.drawText(QPointF(0, y + metrics.ascent()), piece);
        y += line_height;
      }
    }
  }
  return painter.end();
}

}  // namespace qp::ui
