// The setup wizard "Server Settings": three pages (the connection type, the web port with the
// provider's proxy and SOCKS, and the closing words) with Back, Next, Finish and Cancel. Each
// page writes its settings on Next (core/setup_choices.h), so a refusal or a Cancel later on
// leaves what was written in place.
#pragma once
#include <QWizard>

namespace qp::ui {

// Page ids, in order.
enum SetupPage : int { PAGE_CONNECTION_TYPE = 0, PAGE_SERVICES = 1, PAGE_FINISH = 2 };

class SetupWizard : public QWizard {
 public:
  SetupWizard();
  ~SetupWizard() override;
  // Cancel, Esc or the close box was used.
  bool cancelled() const { return cancelled_; }
  void reject() override;

 private:
  bool cancelled_ = false;
};

// `run the setup wizard`: modal, with the engine served meanwhile. 1 finished, 0 cancelled
// (also when a wizard is running already).
int run_setup_wizard();
// The wizard while it runs, else nullptr.
SetupWizard* setup_wizard();

}  // namespace qp::ui
