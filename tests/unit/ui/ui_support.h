// What the interface's tests share: one QApplication on the offscreen platform for the whole
// program, and a fixture giving each test a fresh program folder and the scripted dialogs.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <memory>
#include <string>

#include "core/connections.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/status_bar.h"
#include "core/status_list.h"
#include "scripted_dialogs.h"
#include "test_support.h"
#include "ui/engine_loop.h"
#include "ui/main_window.h"

namespace qp::testing {

inline QApplication& qt_application() {
  static int argc = 1;
  static char name[] = "test_ui";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);  // a screenshot run asks for xcb itself
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    qp::ui::attach_engine_to_qt();
    return a;
  }();
  return *app;
}

// Deletes what deleteLater() left behind.
inline void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_application();
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
    forget_settings_path();
    status_list().clear();
    status_bar().set_text(0, "");
    status_bar().set_text(1, "");
    clear_connections_rows();
    runtime.hidden_main_window = 0;
  }
  void TearDown() override {
    window_.reset();
    flush_deletes();
    status_list().detach();
    qp::ui::dialog_openers() = qp::ui::DialogOpeners{};
    if (chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    forget_settings_path();
  }
  qp::ui::MainWindow& make_window() {
    window_ = std::make_unique<qp::ui::MainWindow>();
    return *window_;
  }

  TempFolder folder_;
  std::string old_;
  ScriptedDialogs dialogs_;
  std::unique_ptr<qp::ui::MainWindow> window_;
};

}  // namespace qp::testing
