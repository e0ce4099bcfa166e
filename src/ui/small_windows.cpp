/*
 * Builds a timed splash window, an about window and a support dialog from plain Qt widgets. The
 * splash paints itself and starts its own timer when constructed; start-up shows it and waits in a
 * nested event loop until the widget is destroyed. The timer callback captures nothing, so it
 * finds the window through a file-wide pointer that the constructor sets and the destructor
 * clears. The other two are laid out from labels and an Ok button, sized by one shared helper and
 * returned unshown.
 */
#include "ui/small_windows.h"

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/event_log.h"
#include "platform/window.h"
#include "ui/art.h"
#include "ui/shared_dialogs.h"

namespace qp::ui {
namespace {

const char* const VERSION_TEXT = "Version 0.1";

class Splash;
Splash* open_splash = nullptr;

class Splash : public QWidget {
 public:
  Splash() : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("splash");
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(350, 300);
    centre_on_screen(this);
    // An engine timer, on the program's one clock.
    open_splash = this;
    // The delay counts from construction, not from show(). The callback kills the timer first so
    // that it does not fire again, then closes the splash, which WA_DeleteOnClose turns into its
    // deletion.
    timer_ = set_timer(0, 0, SPLASH_MS, [](Hwnd, unsigned, std::uintptr_t id, std::uint32_t) {
      kill_timer(0, id);
      if (open_splash) open_splash->close();
    });
  }
  ~Splash() override {
    // A splash made later takes over the pointer, so an older one must leave it alone.
    if (open_splash == this) open_splash = nullptr;
    kill_timer(0, timer_);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(246, 248, 250));
    p.setPen(QColor(40, 90, 150));
    // Drawn on rect() itself, a one-pixel outline would lose its right and bottom edges outside
    // the widget; shrunk by one, they fall on x = 349 and y = 299.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.drawPixmap((width() - 220) / 2, 60, picture("logo", 220, 80));
    QFont f = font();
    f.setPixelSize(14);
    p.setFont(f);
    p.setPen(QColor(30, 30, 30));
    p.drawText(QRect(0, 160, width(), 24), Qt::AlignCenter, "A proxy server for your local network");
    f.setPixelSize(11);
    p.setFont(f);
    p.setPen(QColor(90, 90, 90));
    p.drawText(QRect(0, 250, width(), 20), Qt::AlignCenter, "Starting...");
  }

 private:
  std::uintptr_t timer_ = 0;
};

// Gives a window of wrapped texts the width asked and the height its texts need at that
// width (its size hint is taken at another width, so the texts were cut).
void fit_to_width(QWidget* window, int width) {
  window->ensurePolished();
  // Wrapped labels make the layout's height depend on its width, so it is asked for the height at
  // the final width; a window without such a layout falls back to its size hint.
  int height = window->hasHeightForWidth() ? window->heightForWidth(width) : window->sizeHint().height();
  window->resize(width, std::max(height, window->minimumSizeHint().height()));
}

}  // namespace

QWidget* make_splash_window() { return new Splash; }

void show_splash() {
  if (QGuiApplication::platformName() == "offscreen") {
    trace_line("Splash window skipped: no display");
    return;
  }
  QPointer<QWidget> splash = make_splash_window();
  splash->show();
  // The engine's timers already started keep running here, as in any nested loop.
  QEventLoop wait;
  QObject::connect(splash, &QObject::destroyed, &wait, &QEventLoop::quit);
  // Only the destroyed signal ends this loop, so waiting for a splash that is already gone would
  // never return; the QPointer is null in that case.
  if (splash) wait.exec();
}

QWidget* make_about_window() {
  auto* about = new QDialog(nullptr);
  about->setObjectName("about");
  about->setAttribute(Qt::WA_DeleteOnClose);
  about->setWindowTitle("About Quellport");
  about->setWindowIcon(program_icon());
  auto* layout = new QVBoxLayout(about);
  auto* logo = new QLabel(about);
  logo->setPixmap(picture("logo", 176, 64));
  logo->setAlignment(Qt::AlignCenter);
  layout->addWidget(logo);
  auto* text = new QLabel(QString("<b>Quellport</b><br>%1<br><br>"
                                  "A proxy server for a small local network sharing one internet "
                                  "connection: web, mail and news, FTP, SOCKS, DNS and port mappings, "
                                  "with dial-up on demand.").arg(VERSION_TEXT), about);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, about);
  QObject::connect(buttons, &QDialogButtonBox::accepted, about, &QWidget::close);
  layout->addWidget(buttons);
  // Size before centring: the centred position depends on the final size.
  fit_to_width(about, 340);
  centre_on_screen(about);
  return about;
}

QDialog* make_support_dialog(QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("support");
  dialog->setWindowTitle("Technical Support");
  dialog->setModal(true);
  auto* layout = new QVBoxLayout(dialog);
  // With no tags in it, QLabel shows this as plain text and keeps the line breaks.
  auto* text = new QLabel(
      "For help with Quellport, first read the help pages (Help, Contents).\n\n"
      "To report a problem: switch the trace file on (Settings, Options), repeat what went wrong, "
      "and send the file \"event log/events.txt\" from the program folder, with a short description, "
      "to whoever looks after this installation. Passwords are masked in that file.",
      dialog);
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
  // Accepting hides the dialog without deleting it; it lives until its parent or the caller
  // deletes it.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  layout->addWidget(buttons);
  fit_to_width(dialog, 380);
  return dialog;
}

}  // namespace qp::ui
