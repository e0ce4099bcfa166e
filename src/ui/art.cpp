/*
 * Draws the interface's pictures from SVG files and keeps each rendered size for the life of the
 * process. The category and icon functions only choose names and sizes; picture() does the
 * rendering and caching for them.
 */
#include "ui/art.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include "core/settings.h"
#include "platform/files.h"
#include "platform/places.h"

namespace qp::ui {

// A folder of that name in the program folder counts as well as a file.
QString data_file(const char* name) {
  std::string own = program_path(name);
  if (file_exists(own.c_str()) || folder_exists(own.c_str())) return QString::fromStdString(own);
  return QString::fromStdString(find_data_file(name));
}

QPixmap picture(const QString& name, int width, int height) {
  static QHash<QString, QPixmap> cache;
  // The size is part of the key, so "icon" at 16 and at 32 pixels are two entries.
  QString key = QStringLiteral("%1@%2x%3").arg(name).arg(width).arg(height);
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  QPixmap pixmap(width, height);
  pixmap.fill(Qt::transparent);
  // Read-only files of the installation, never looked for in the program folder (which may not
  // be known yet when the first picture is drawn).
  std::string relative = "pictures/" + name.toStdString() + ".svg";
  QString path = QString::fromStdString(find_data_file(relative.c_str()));
  QSvgRenderer renderer;
  QPainter painter(&pixmap);
  if (!path.isEmpty() && renderer.load(path)) {
    renderer.render(&painter, QRectF(0, 0, width, height));
  } else {
    painter.fillRect(QRect(1, 1, width - 2, height - 2), QColor(160, 160, 160));
  }
  painter.end();
  // The grey square is cached too, so a picture file added later shows only after a restart.
  cache.insert(key, pixmap);
  return pixmap;
}

QString category_picture_name(int category) {
  // 12 gives "category_12"; 0 and 13 give the default.
  if (category >= 1 && category <= 12) return QStringLiteral("category_%1").arg(category);
  return QStringLiteral("category_default");
}

QPixmap category_picture(int category) { return picture(category_picture_name(category), 16, 16); }

QIcon tray_frame(int frame) {
  // Out-of-range frames are clamped: 0 shows frame 1 and 9 shows frame 8.
  if (frame < 1) frame = 1;
  if (frame > 8) frame = 8;
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48}) icon.addPixmap(picture(QStringLiteral("tray_%1").arg(frame), size, size));
  return icon;
}

QIcon program_icon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64}) icon.addPixmap(picture(QStringLiteral("icon"), size, size));
  return icon;
}

}  // namespace qp::ui
