// Every dialog and page a person sees, looked at for what a person would see wrong: a text cut
// by its control's size or by a neighbour, two controls drawn over each other. (The main
// window's picture buttons show pictures, not their texts; its layout is the formulas' test.)
#include <QCoreApplication>
#include <functional>

#include "cache/cache_settings_dialog.h"
#include "layout_check.h"
#include "ui/settings_sheet.h"
#include "ui/setup_wizard.h"
#include "ui/shared_dialogs.h"
#include "ui_support.h"

using namespace qp;
using namespace qp::ui;
using qp::testing::layout_faults;

namespace {

using LayoutTest = qp::testing::UiTest;

// The faults of `part` (the window itself unless named) once the window is on the screen.
std::vector<std::string> faults_when_shown(QWidget* window, const std::function<QWidget*()>& part = nullptr) {
  window->show();
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  QWidget* looked_at = part ? part() : window;
  if (!looked_at) return {"nothing shown"};
  return layout_faults(looked_at);
}

TEST_F(LayoutTest, NoDialogOrPageCutsATextOrDrawsControlsOverEachOther) {
  for (int n = 0; n < SETTINGS_PAGES; ++n) {
    auto* sheet = static_cast<SettingsSheet*>(open_settings_sheet(n));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(faults_when_shown(sheet, [&] { return sheet->page(n); }), std::vector<std::string>{})
        << settings_page_title(n);
    delete sheet;
  }
  SetupWizard wizard;
  for (int page = 1; page <= 3; ++page) {
    EXPECT_EQ(faults_when_shown(&wizard, [&] { return wizard.currentPage(); }), std::vector<std::string>{})
        << "wizard page " << page;
    wizard.next();
  }
  CacheSettingsDialog cache;
  EXPECT_EQ(faults_when_shown(&cache), std::vector<std::string>{}) << "cache";
  TextEntryDialog entry("Enter Password", "Please enter password", "", true);
  EXPECT_EQ(faults_when_shown(&entry), std::vector<std::string>{}) << "text entry";
  AddressDialog address({"192.168.100.200", "10.0.0.1"}, 0);
  EXPECT_EQ(faults_when_shown(&address), std::vector<std::string>{}) << "address";
}

}  // namespace
