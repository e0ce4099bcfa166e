// The splash, about and technical-support windows.
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>

#include "layout_check.h"
#include "platform/clock.h"
#include "ui/small_windows.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::UiTest;

namespace {

using SmallWindowsTest = UiTest;

TEST_F(SmallWindowsTest, SplashIsCentredAndClosesItselfAfterFourSeconds) {
  test_clock::freeze(true);
  // A QPointer turns null when its widget is destroyed, so the test can watch the splash delete
  // itself without holding a dangling pointer.
  QPointer<QWidget> splash = make_splash_window();
  splash->show();
  EXPECT_EQ(splash->size(), QSize(350, 300));
  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(splash->geometry().center(), area.center());
  // The frozen clock stops one millisecond short of SPLASH_MS, where the splash must still be
  // visible; the single millisecond added below reaches the limit exactly.
  test_clock::advance(SPLASH_MS - 1);
  pump_messages();
  ASSERT_FALSE(splash.isNull());
  EXPECT_TRUE(splash->isVisible());
  test_clock::advance(1);
  pump_messages();
  qp::testing::flush_deletes();
  EXPECT_TRUE(splash.isNull());
  test_clock::reset();
}

TEST_F(SmallWindowsTest, StartUpSkipsTheSplashWithoutADisplay) {
  show_splash();  // offscreen: returns at once, leaving no window behind
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_NE(w->objectName(), "splash");
}

TEST_F(SmallWindowsTest, AboutIsModelessAndSupportModal) {
  QPointer<QWidget> about = make_about_window();
  EXPECT_FALSE(about->isModal());
  EXPECT_TRUE(about->testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_EQ(about->windowTitle(), "About Quellport");
  about->show();
  about->close();
  // WA_DeleteOnClose deletes through deleteLater(), so close() alone leaves the object alive until
  // the deferred deletions run.
  qp::testing::flush_deletes();
  EXPECT_TRUE(about.isNull());
  QWidget owner;
  // Declared after its parent, the dialog is destroyed first and leaves the owner's child list; in
  // the reverse order both the owner and the unique_ptr would delete it.
  std::unique_ptr<QDialog> support(make_support_dialog(&owner));
  EXPECT_TRUE(support->isModal());
  EXPECT_EQ(support->parentWidget(), &owner);
  EXPECT_EQ(support->windowTitle(), "Technical Support");
  EXPECT_NE(support->findChild<QLabel*>()->text().indexOf("events.txt"), -1);
}

}  // namespace

namespace {

TEST_F(SmallWindowsTest, AboutAndSupportShowTheirWholeTexts) {
  // Their wrapped texts were given the height they need at another width, and so cut.
  QPointer<QWidget> about = make_about_window();
  about->show();
  // Showing a window can leave layout requests queued; they are handled here so that the check
  // measures settled geometry.
  QCoreApplication::processEvents();
  EXPECT_EQ(qp::testing::layout_faults(about), std::vector<std::string>{});
  about->close();
  QWidget owner;
  std::unique_ptr<QDialog> support(make_support_dialog(&owner));
  support->show();
  QCoreApplication::processEvents();
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // faults found.
  EXPECT_EQ(qp::testing::layout_faults(support.get()), std::vector<std::string>{});
  qp::testing::flush_deletes();
}

}  // namespace
