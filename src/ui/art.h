// The interface's pictures: our own drawings in the program's "pictures" folder, rendered at
// the size asked for. A missing file gives a plain grey square, never a crash.
#pragma once
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace qp::ui {

// name without ".svg", e.g. "button_help".
QPixmap picture(const QString& name, int width, int height);
// The picture of a status-list category: 1 to 12 each their own, anything else the default.
QPixmap category_picture(int category);
QString category_picture_name(int category);
// Tray frames P1 (the base icon) to P8.
QIcon tray_frame(int frame);
// The program's icon (resources 119 and 236).
QIcon program_icon();
// A read-only file of the installation: the program folder's copy when there is one, else the
// installed one; "" when neither exists.
QString data_file(const char* name);

}  // namespace qp::ui
