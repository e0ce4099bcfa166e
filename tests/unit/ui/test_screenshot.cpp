// Pictures of the main window with some status lines, of every settings page, of the setup
// wizard's pages, of the statistics window with a page it printed, and of the cache dialog,
// the small windows and the shared prompts, for people to look at (never compared). They are taken when QUELLPORT_SCREENSHOT names the main window's file,
// which the build's Xvfb run does; the others go beside it.
#include <QAbstractButton>
#include <QFileInfo>
#include <QProcess>
#include <QScreen>
#include <QWindow>

#include <QTabWidget>

#include "access/restrictions.h"
#include "cache/cache_settings_dialog.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "logging/connection_log.h"
#include "logging/statistics_window.h"
#include "platform/files.h"
#include "ui/settings_sheet.h"
#include "ui/setup_wizard.h"
#include "ui/shared_dialogs.h"
#include "ui/small_windows.h"
#include "ui_support.h"

using namespace qp;
using qp::testing::UiTest;

namespace {

using Screenshot = UiTest;

// The window as the screen shows it (with its frame) on a real display, else as it paints.
QPixmap shot_of(QWidget& w) {
  // A newly shown window gets its layout and paint events through the event loop, which is not
  // running here. A fixed number of rounds handles them and cannot hang if events keep coming.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  // This picture is the fallback: it has no frame, but it also works on the offscreen platform and
  // when the screen cannot be read.
  QPixmap shot = w.grab();
  if (QScreen* screen = w.screen(); screen && QGuiApplication::platformName() != "offscreen") {
    // Window 0 means the whole screen. Cutting out frameGeometry() brings in the title bar and
    // borders that the window manager draws, so the window has to be visible when this is called.
    QPixmap whole = screen->grabWindow(0);
    if (!whole.isNull()) shot = whole.copy(w.frameGeometry());
  }
  return shot;
}

TEST_F(Screenshot, MainWindowWithStatusLines) {
  const char* path = std::getenv("QUELLPORT_SCREENSHOT");
  // A variable that is set but empty counts as not set. GTEST_SKIP returns from the test, so
  // nothing is opened or written on a run without pictures.
  if (!path || !*path) GTEST_SKIP() << "QUELLPORT_SCREENSHOT not set";
  qp::ui::MainWindow& w = make_window();
  add_connections_row("Web", 1);
  add_connections_row("SMTP", 5);
  add_connections_row("POP3", 6);
  add_connections_row("SOCKS", 3);
  add_connections_row("TCP", 8);
  // The two sessions stay held until the picture is saved, so that the window has client addresses
  // to show, and are then given back to the pool.
  HttpSession* a = obtain_session();
  HttpSession* b = obtain_session();
  std::snprintf(a->client_address_text.data(), a->client_address_text.size(), "192.168.0.2");
  std::snprintf(b->client_address_text.data(), b->client_address_text.size(), "192.168.0.3");
  // The pairs hold the category first and the text second, while status_list_line takes them the
  // other way round.
  const std::pair<int, const char*> lines[] = {
      {1, " HTTP proxy service started on port 8080"}, {3, " SMTP service started on port 25"},
      {2, " POP3 service started on port 110"},        {7, " SOCKS service started on port 1080"},
      {11, " DNS proxy started on port 53"},           {12, " Dialling provider..."},
      {12, " Connected to provider"},                  {1, " 192.168.0.2 GET http://example.org/"},
      {1, " Cache hit http://example.org/logo.png"},   {8, " Access to www.blocked.example refused"},
      {10, " FTP mapping connected"},                  {6, " Connecting to 10.0.0.5"},
      {0, " Disconnected from provider"},
  };
  for (const auto& [category, text] : lines) status_list_line(text, category);
  status_bar().set_text(0, "Time left 00:04:31");
  // Placed before it is shown, with a fixed outer size, so that pictures from different runs can
  // be laid side by side.
  w.place_outer(QRect(40, 40, 640, 420));
  w.show();
  QPixmap shot = shot_of(w);
  ASSERT_FALSE(shot.isNull());
  // The path comes from the environment in the system's own encoding, hence fromLocal8Bit here and
  // in the other tests.
  EXPECT_TRUE(shot.save(QString::fromLocal8Bit(path), "PNG")) << path;
  release_session(a);
  release_session(b);
}

TEST_F(Screenshot, EverySettingsPage) {
  const char* path = std::getenv("QUELLPORT_SCREENSHOT");
  if (!path || !*path) GTEST_SKIP() << "QUELLPORT_SCREENSHOT not set";
  QString folder = QFileInfo(QString::fromLocal8Bit(path)).absolutePath();
  // Pages with something to show: a password held, services, mailboxes, lists and filters.
  qp::testing::write_file(settings_file_path(),
             "[esmtp]\nver=stored form\n"
             "[smtp]\nuse=1\nlocport=25\ngateway=smtp.provider.example\ngwport=587\n"
             "[pop3]\nuse=1\nlocport=110\ngateway0=pop.provider.example\ngwuser0=anna\ngwport0=110\n"
             "gateway1=mail.other.example\ngwuser1=ben@home\ngwport1=995\n"
             "[services]\ngateway0=intranet.lan\nlocport0=8081\ngwport0=80\nuse0=1\nftp0=0\n"
             "gateway1=Ftp\nlocport1=2121\ngwport1=21\nuse1=1\nftp1=1\n"
             "[web-access]\nblocking=2\nsiteblock=1\nwordblock=1\n"
             "[allowed-sites]\nsite0=*.example.org\n"
             "[web-filters]\nfilter0=1#0#Executable files (*.exe)#1#9#17#0-1-1-1-1-1-0#\n"
             "filter1=0#1#games, chat#0#\nfilter2=1#2#192.168.1.10-20#2#8#18#1-0-0-0-0-0-1#\n");
  // The restrictions page shows the disallowed lists of the running checks, not those in the file,
  // so they are set here while the allowed list comes from the text above.
  replace_disallowed_lists({"*.casino.example", "ads.example*"}, {"poker", "warez"});
  // A new sheet is opened directly on each page and deleted before the next one, so each picture
  // starts from the stored settings.
  for (int n = 0; n < qp::ui::SETTINGS_PAGES; ++n) {
    auto* sheet = static_cast<qp::ui::SettingsSheet*>(qp::ui::open_settings_sheet(n));
    ASSERT_NE(sheet, nullptr);
    QPixmap shot = shot_of(*sheet);
    ASSERT_FALSE(shot.isNull());
    // Makes a file name of the page title: "Some Page" as page 2 would give
    // settings_2_some_page.png.
    QString name = QString::fromLatin1(qp::ui::settings_page_title(n)).toLower().replace(' ', '_');
    QString file = QStringLiteral("%1/settings_%2_%3.png").arg(folder).arg(n).arg(name);
    EXPECT_TRUE(shot.save(file, "PNG")) << file.toStdString();
    delete sheet;
  }
  // The lists outlive the sheets and this fixture does not clear them, so later tests would find
  // them filled.
  replace_disallowed_lists({}, {});
}

TEST_F(Screenshot, SetupWizardPages) {
  const char* path = std::getenv("QUELLPORT_SCREENSHOT");
  if (!path || !*path) GTEST_SKIP() << "QUELLPORT_SCREENSHOT not set";
  QString folder = QFileInfo(QString::fromLocal8Bit(path)).absolutePath();
  // The address and the flag are set before the wizard is built. Both sit in the shared runtime
  // state, and the flag is put back to 0 at the end.
  std::snprintf(runtime.machine_address.data(), runtime.machine_address.size(), "192.168.0.1");
  runtime.startup_flag = 1;
  qp::ui::SetupWizard wizard;
  wizard.show();
  const char* names[] = {"connection_type", "services", "finish"};
  for (int page = 0; page < 3; ++page) {
    QPixmap shot = shot_of(wizard);
    ASSERT_FALSE(shot.isNull());
    QString file = QStringLiteral("%1/wizard_%2_%3.png").arg(folder).arg(page + 1).arg(names[page]);
    EXPECT_TRUE(shot.save(file, "PNG")) << file.toStdString();
    // The step comes after the picture, so page 0 is taken as the wizard opens. next() is
    // therefore also called once on the last page.
    wizard.next();
  }
  runtime.startup_flag = 0;
}

TEST_F(Screenshot, StatisticsWindowAndAPrintedPage) {
  const char* path = std::getenv("QUELLPORT_SCREENSHOT");
  if (!path || !*path) GTEST_SKIP() << "QUELLPORT_SCREENSHOT not set";
  QString folder = QFileInfo(QString::fromLocal8Bit(path)).absolutePath();
  write_text("stats", "use", "1");
  std::string long_line = "12/14/26 09:07 GET http://www.example.org/search?q=";
  // Adds "word0", "+word1", "+word2" and so on until the line has at least 300 characters. That is
  // far wider than the 560 pixel window, so the pictures show how an overlong line is treated.
  for (int i = 0; long_line.size() < 300; ++i) long_line += (i ? "+word" : "word") + std::to_string(i);
  const char* clients[] = {"192.168.0.2", "192.168.0.3", "192.168.0.10"};
  for (const char* client : clients) {
    // The client's folder has to exist before its day file can be written into it.
    ASSERT_TRUE(make_folder((std::string(LOG_FOLDER) + "/" + client).c_str()));
    std::string day;
    // The remainder keeps the minutes at two digits: entries 10 and 11 get 09:00 and 09:01 again.
    for (int i = 0; i < 12; ++i)
      day += "12/14/26 09:0" + std::to_string(i % 10) + " GET http://site" + std::to_string(i) + ".example/ HTTP/1.1\r\n";
    day += "12/14/26 09:06 Request blocked\r\n" + long_line + "\r\n";
    qp::testing::write_file(day_file_path(client, 1), day);
  }
  auto* window = static_cast<qp::ui::StatisticsWindow*>(qp::ui::open_statistics_window());
  ASSERT_NE(window, nullptr);
  window->place_outer(QRect(60, 60, 560, 420));
  // The day files above were written for day 1, so this is the day that has something to list.
  window->day_chosen(1);
  QPixmap shot = shot_of(*window);
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(folder + "/statistics_window.png", "PNG"));

  // The printed listing, as a PDF file and its first page as a picture.
  QString pdf = folder + "/statistics_print.pdf";
  // The print dialog's answer has to be queued before print_view() asks for it. Its last field
  // sends the output to a PDF file instead of a printer.
  dialogs_.print_answers.push_back({1, 1, pdf.toStdString()});
  window->print_view();
  ASSERT_TRUE(QFileInfo::exists(pdf));
  // With -singlefile the picture gets no page number in its name, so it is exactly
  // statistics_print.png. The result is negative when pdftoppm cannot be started, so a machine
  // without the tool fails here.
  int rendered = QProcess::execute("pdftoppm", {"-png", "-r", "60", "-f", "1", "-singlefile", pdf,
                                                folder + "/statistics_print"});
  EXPECT_EQ(rendered, 0) << "pdftoppm (poppler-utils)";
  EXPECT_TRUE(QFileInfo::exists(folder + "/statistics_print.png"));
  delete window;
}

TEST_F(Screenshot, CacheDialogSmallWindowsAndPrompts) {
  const char* path = std::getenv("QUELLPORT_SCREENSHOT");
  if (!path || !*path) GTEST_SKIP() << "QUELLPORT_SCREENSHOT not set";
  QString folder = QFileInfo(QString::fromLocal8Bit(path)).absolutePath();
  // A failed ASSERT returns from this lambda only, not from the test, so the remaining windows are
  // still taken.
  auto save = [&](QWidget& w, const char* name) {
    w.show();
    QPixmap shot = shot_of(w);
    ASSERT_FALSE(shot.isNull()) << name;
    EXPECT_TRUE(shot.save(QStringLiteral("%1/%2.png").arg(folder, name), "PNG")) << name;
  };
  // The cache on, checked when older than three days, a little over half full.
  qp::testing::write_file(settings_file_path(),
                          "[caching]\nusecache=1\ntype=1\nexpire=3\nsize=5\nsum=2750000\n");
  qp::ui::CacheSettingsDialog cache;
  save(cache, "cache_settings");
  std::unique_ptr<QWidget> about(qp::ui::make_about_window());
  // The unique_ptr owns this window. If closing it deleted it as well, it would be freed twice.
  about->setAttribute(Qt::WA_DeleteOnClose, false);
  save(*about, "about");
  // Made without a parent, so the unique_ptr is its only owner.
  std::unique_ptr<QDialog> support(qp::ui::make_support_dialog(nullptr));
  save(*support, "technical_support");
  // The prompt opens with a text already entered, so the picture shows how a filled password field
  // looks.
  qp::ui::TextEntryDialog prompt("Enter Password", "Please enter password", "secret", true);
  save(prompt, "password_prompt");
  qp::ui::AddressDialog address({"192.168.0.1", "10.0.0.5"}, 0);
  save(address, "select_address");
}

}  // namespace
