// Printing lines of plain text as the statistics window prints its view: each line at the left
// edge of the printable area, one text line high, broken where it is wider than the page, and
// a new page before a line that would not fit whole. The print dialog goes through the dialog
// facade, so tests answer it (with a PDF file to print into).
#pragma once
#include <QString>
#include <QStringList>
#include <QStringView>
#include <functional>

class QFont;
class QPrinter;

namespace qp::ui {

// The pieces a line is printed in, given whether a text fits the printable width: each piece
// is the longest start of the rest that fits, or, when the line goes on after it, the part of
// that start before its last space or tab in its second half; the spaces and tabs after a
// break are skipped. A character wider than the page is a piece of its own. An empty line is
// one empty piece.
QStringList break_line(const QString& line, const std::function<bool(QStringView)>& fits);

// The print dialog: true to print, with `copies` set. A backend that names a file makes the
// printer write a PDF file there.
bool ask_for_printer(QPrinter& printer, int& copies);

// Prints `lines` as the document `title`, `copies` times one after another, in `font`. False
// when the printer could not be started.
bool print_lines(QPrinter& printer, const QString& title, const QStringList& lines, int copies, const QFont& font);

}  // namespace qp::ui
