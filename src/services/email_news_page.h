// Page 2 of the settings sheet, "Email and News": the SMTP, POP3 and NNTP services, the POP3
// mailbox list and the hang-up after mail. Apply writes [smtp], [pop3] and [nntp] and starts,
// halts or moves the services at once through the service table.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ui/settings_sheet.h"

class QCheckBox;
class QLineEdit;
class QWidget;

namespace qp::ui {

template <class Entry>
class EntryList;
class EntryEditing;

struct Mailbox {
  std::string user;
  std::string server;
  int port = 0;
};

class EmailNewsPage final : public SettingsPage {
 public:
  EmailNewsPage();
  ~EmailNewsPage() override;
  void load() override;
  bool apply() override;

  const std::vector<Mailbox>& mailboxes() const;

 private:
  struct Service {
    int slot;
    const char* section;
    QCheckBox* use = nullptr;
    QWidget* controls = nullptr;  // enabled by `use`
    QLineEdit* local = nullptr;
    QLineEdit* gateway = nullptr;  // SMTP and NNTP
    QLineEdit* upstream = nullptr;
  };
  void enable_groups();
  void show_mailbox(int row);
  bool save_mailbox(int row);
  // Brings the running service to the port the page shows: moved when it runs, opened when it
  // does not. False when its listener could not be opened (the box has been shown).
  bool run_on(const Service& s, const char* failure);
  bool apply_smtp(const char* hang_up);
  bool apply_pop3(const char* hang_up);
  bool apply_nntp(const char* hang_up);

  Service smtp_{0, "smtp"};
  Service pop3_{1, "pop3"};
  Service nntp_{2, "nntp"};
  QCheckBox* hang_up_ = nullptr;
  std::unique_ptr<EntryList<Mailbox>> mailboxes_;
  EntryEditing* editing_ = nullptr;
  QWidget* mailbox_fields_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* server_ = nullptr;
  QLineEdit* mailbox_port_ = nullptr;
};

SettingsPage* make_email_news_page();

}  // namespace qp::ui
