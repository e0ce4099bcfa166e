// The Email and News page: filled from [smtp], [pop3] and [nntp], its enabling rules and
// restore buttons, the mailbox list, Apply's checks in their order, and the services started,
// moved and halted at once.
#include <QCheckBox>

#include "service_support.h"
#include "services/email_news_page.h"
#include "ui/page_controls.h"

using namespace qp;
using namespace qp::ui;
using namespace qp::testing;

namespace {

// Position of the page in the settings sheet, as open_page takes it.
constexpr int PAGE = 2;

// Control numbers by which the helpers find each widget. The enum is unscoped, so its names pass
// as plain int, and the same numbers appear bare in the hint table below.
enum : int {
  SMTP_USE = 1011, SMTP_LOCAL = 1004, SMTP_LOCAL_ARROWS = 1047, SMTP_GATEWAY = 1002, SMTP_REMOTE = 1003,
  SMTP_REMOTE_ARROWS = 1046, SMTP_RESTORE = 1038, POP3_USE = 1176, POP3_LOCAL = 1008, POP3_ARROWS = 1049,
  POP3_RESTORE = 1039, MAILBOXES = 1000, ADD = 1034, EDIT = 1035, DELETE = 1036, USER = 1005, SERVER = 1006,
  BOX_PORT = 1007, BOX_ARROWS = 1048, SAVE = 1044, CANCEL = 1045, NNTP_USE = 1012, NNTP_LOCAL = 1013,
  NNTP_LOCAL_ARROWS = 1051, NNTP_GATEWAY = 1009, NNTP_REMOTE = 1010, NNTP_REMOTE_ARROWS = 1050,
  NNTP_RESTORE = 1040, HANG_UP = 1037,
};

class EmailNewsPageTest : public ServiceTableTest {
 protected:
  QTreeWidget* mailboxes() const { return control<QTreeWidget>(MAILBOXES); }
  bool checked(int id) const { return control<QAbstractButton>(id)->isChecked(); }
  // Add has to come first, since the three fields stay disabled until it or Edit is pressed. Add
  // itself is enabled only while the POP3 box is checked, so tests check that box before calling
  // this.
  void add_mailbox(const QString& user, const QString& server, const QString& port) {
    click(ADD);
    type(USER, user);
    type(SERVER, server);
    type(BOX_PORT, port);
    click(SAVE);
  }
  // Only the services a test names: SOCKS and PNA would take their fixed ports.
  void start_services(const std::string& settings) {
    // The given settings follow straight after [ProxyServices], so they must begin with a section
    // header of their own or their keys would land in that section.
    ServiceTableTest::start_services("[ProxyServices]\nusesocks=0\nusepna=0\n" + settings);
  }
  // The text ends in a line break, so a caller can append another section directly.
  std::string smtp_settings(int local, int upstream) const {
    return "[smtp]\nuse=1\nlocport=" + std::to_string(local) + "\ngwport=" + std::to_string(upstream) +
           "\ngateway=127.0.0.1\n";
  }
};

// No settings are written before the page opens, so what it shows are its built-in defaults.
TEST_F(EmailNewsPageTest, OpensWithTheDefaultsTheirRulesAndHints) {
  open_page(PAGE);
  const std::pair<int, const char*> texts[] = {
      {SMTP_LOCAL, "25"}, {SMTP_GATEWAY, ""}, {SMTP_REMOTE, "25"},  {POP3_LOCAL, "110"}, {USER, ""},
      {SERVER, ""},       {BOX_PORT, "110"},  {NNTP_LOCAL, "119"}, {NNTP_GATEWAY, ""}, {NNTP_REMOTE, "119"},
  };
  for (const auto& [id, t] : texts) EXPECT_EQ(text(id), t) << id;
  for (int id : {SMTP_USE, POP3_USE, NNTP_USE, HANG_UP}) EXPECT_FALSE(checked(id)) << id;
  // Each group follows its check box; the hang-up needs one of the three.
  for (int id : {SMTP_LOCAL, SMTP_GATEWAY, SMTP_REMOTE, SMTP_RESTORE, SMTP_LOCAL_ARROWS, POP3_LOCAL, POP3_RESTORE,
                 MAILBOXES, ADD, NNTP_LOCAL, NNTP_GATEWAY, NNTP_REMOTE, NNTP_REMOTE_ARROWS, HANG_UP})
    EXPECT_FALSE(enabled(id)) << id;
  EXPECT_TRUE(rows(mailboxes()).empty());
  EXPECT_EQ(mailboxes()->headerItem()->text(0), "POP3 UserName");
  EXPECT_EQ(mailboxes()->headerItem()->text(1), "POP3 Gateway");
  EXPECT_EQ(mailboxes()->headerItem()->text(2), "Port");
  // The arrows cover 1 to 32767, a narrower range than the field, which takes typed ports up to
  // 65535.
  EXPECT_EQ(control<UpDown>(BOX_ARROWS)->lowest(), 1);
  EXPECT_EQ(control<UpDown>(NNTP_LOCAL_ARROWS)->highest(), 32767);
  const std::pair<int, const char*> hints[] = {
      {1000, "List of mailboxes to collect from"},
      {1002, "Name of your ISP's SMTP server"},
      {1003, "Port number of your ISP's SMTP server (default 25)"},
      {1004, "Port number to listen for SMTP connections on (default 25)"},
      {1005, "Enter POP3 user name for this mailbox"},
      {1006, "Enter POP3 server name for this mailbox"},
      {1007, "Port number of your ISP's POP3 server (default 110)"},
      {1008, "Port number to listen for POP3 connections on (default 110)"},
      {1009, "Name of your ISP's NNTP server"},
      {1010, "Port number of your ISP's NNTP server (default 119)"},
      {1011, "Send email through the proxy server"},
      {1012, "Send news through the proxy server"},
      {1013, "Port number to listen for NNTP connections on (default 119)"},
      {1034, "Add a mailbox to collect from"},
      {1035, "Edit a mailbox to collect from"},
      {1036, "Remove a mailbox"},
      {1037, "Hangup when mail had been sent and received"},
      {1038, "Sets the SMTP ports to their default of 25"},
      {1039, "Sets the POP3 ports to their default of 110"},
      {1040, "Sets the NNTP ports to their default of 119"},
      {1176, "Collect email through the proxy server"},
  };
  for (const auto& [id, hint] : hints) EXPECT_EQ(control(id)->toolTip(), hint) << id;
  EXPECT_EQ(control<QAbstractButton>(HANG_UP)->text(), "Drop connection after connecting to mail or news servers");

  // One service is enough to enable the hang-up, while the SMTP group stays disabled because it
  // follows its own box only. The second click takes the last service away and disables the
  // hang-up again.
  click(NNTP_USE);
  EXPECT_TRUE(enabled(HANG_UP));
  EXPECT_TRUE(enabled(NNTP_GATEWAY));
  EXPECT_FALSE(enabled(SMTP_GATEWAY));
  click(NNTP_USE);
  EXPECT_FALSE(enabled(HANG_UP));
}

TEST_F(EmailNewsPageTest, OpensWithWhatPsIniHoldsAndShowsTheSelectedMailbox) {
  // The file has to be there before open_page, since the page is filled when it opens. SMTP is off
  // but has values of its own, which must be shown all the same.
  write_file(settings_file_path(),
             "[smtp]\nuse=0\nlocport=2525\ngateway=mail.test\ngwport=587\ndis=1\n"
             "[pop3]\nuse=1\nlocport=1110\ngateway0=pop.a.test\ngwuser0=anna\ngwport0=995\n"
             "gateway1=pop.b.test\ngwuser1=ben@home\n"  // no port: 110
             "gateway3=after.a.gap\ngwuser3=never\n"
             "[nntp]\nuse=1\nlocport=1119\ngateway=news.test\ngwport=563\n");
  open_page(PAGE);
  EXPECT_FALSE(checked(SMTP_USE));
  EXPECT_EQ(text(SMTP_LOCAL), "2525");
  EXPECT_EQ(text(SMTP_GATEWAY), "mail.test");
  EXPECT_EQ(text(SMTP_REMOTE), "587");
  EXPECT_TRUE(checked(POP3_USE));
  EXPECT_EQ(text(POP3_LOCAL), "1110");
  EXPECT_TRUE(checked(NNTP_USE));
  EXPECT_EQ(text(NNTP_GATEWAY), "news.test");
  EXPECT_EQ(text(NNTP_REMOTE), "563");
  // The hang-up is stored as "dis" in [smtp] but belongs to all three services: it is read
  // although SMTP is off, and enabled because POP3 and NNTP are on.
  EXPECT_TRUE(checked(HANG_UP));
  EXPECT_TRUE(enabled(HANG_UP));
  // Mailboxes are read from index 0 up to the first missing number. Here 0 and 1 are found and 2
  // is not, so gateway3 is never reached.
  EXPECT_EQ(rows(mailboxes()), (std::vector<std::string>{"anna|pop.a.test|995", "ben@home|pop.b.test|110"}));
  EXPECT_EQ(selected_row(mailboxes()), 0);
  EXPECT_EQ(text(USER), "anna");
  EXPECT_EQ(text(SERVER), "pop.a.test");
  EXPECT_EQ(text(BOX_PORT), "995");
  // The fields only display the selected mailbox until Add or Edit opens them.
  for (int id : {USER, SERVER, BOX_PORT, SAVE, CANCEL}) EXPECT_FALSE(enabled(id)) << id;
  mailboxes()->setCurrentItem(mailboxes()->topLevelItem(1));
  EXPECT_EQ(text(USER), "ben@home");
  EXPECT_EQ(text(BOX_PORT), "110");
  EXPECT_FALSE(sheet_->apply_button()->isEnabled());  // looking is not changing
}

TEST_F(EmailNewsPageTest, RestoreButtonsPutTheDefaultsBack) {
  // None of these ports is a default, so each restore button has a visible change to make.
  write_file(settings_file_path(), "[smtp]\nuse=1\nlocport=1\ngwport=2\n[pop3]\nuse=1\nlocport=3\n"
                                   "[nntp]\nuse=1\nlocport=4\ngwport=5\n");
  open_page(PAGE);
  click(SMTP_RESTORE);
  EXPECT_EQ(text(SMTP_LOCAL), "25");
  EXPECT_EQ(text(SMTP_REMOTE), "25");
  EXPECT_TRUE(sheet_->apply_button()->isEnabled());
  click(POP3_RESTORE);
  EXPECT_EQ(text(POP3_LOCAL), "110");
  click(NNTP_RESTORE);
  EXPECT_EQ(text(NNTP_LOCAL), "119");
  EXPECT_EQ(text(NNTP_REMOTE), "119");
  // Digits only, never past 65535; the arrows stay within 1 and 32767.
  type(SMTP_LOCAL, "2a5");
  // The letter is dropped and the digits around it stay, so "2a5" becomes 25.
  EXPECT_EQ(text(SMTP_LOCAL), "25");
  type(SMTP_LOCAL, "70000");
  // The characters go in one at a time. 7000 is accepted, and the last zero is refused because
  // 70000 would pass 65535.
  EXPECT_EQ(text(SMTP_LOCAL), "7000");
  // From 7000 a step of 30000 would reach 37000, so the arrows stop at their upper limit of 32767.
  control<UpDown>(SMTP_LOCAL_ARROWS)->step(30000);
  EXPECT_EQ(text(SMTP_LOCAL), "32767");
}

TEST_F(EmailNewsPageTest, MailboxesAreAddedEditedAndDeletedWithTheirChecks) {
  // With POP3 checked from the start, the list and its buttons are usable without a click.
  write_file(settings_file_path(), "[pop3]\nuse=1\n");
  open_page(PAGE);
  click(ADD);
  for (int id : {USER, SERVER, BOX_PORT, SAVE, CANCEL}) EXPECT_TRUE(enabled(id)) << id;
  EXPECT_EQ(text(BOX_PORT), "110");
  struct Case {
    const char* user;
    const char* server;
    const char* port;
    const char* message;
    int focus;
  };
  // The checks run in the order user, server, port, and each row fills in one field more to reach
  // the next check. An empty port and a port of 0 get the same message.
  const Case refused[] = {
      {"", "pop.test", "110", "Please enter your pop3 user name for this account", USER},
      {"anna", "", "110", "Please enter your pop3 server name", SERVER},
      {"anna", "pop.test", "", "Please enter a valid port number", BOX_PORT},
      {"anna", "pop.test", "0", "Please enter a valid port number", BOX_PORT},
  };
  for (const Case& c : refused) {
    type(USER, c.user);
    type(SERVER, c.server);
    type(BOX_PORT, c.port);
    click(SAVE);
    EXPECT_EQ(last_box(), c.message);
    EXPECT_EQ(dialogs_.boxes.back().caption, "Error");
    EXPECT_EQ(focused(), control(c.focus)) << c.message;
    // A refused Save leaves the entry open with its text, so the user can correct it and the next
    // case can type into the same fields.
    EXPECT_TRUE(enabled(SAVE));
  }
  EXPECT_TRUE(rows(mailboxes()).empty());
  // User and server still hold "anna" and "pop.test" from the last refused case, so only the port
  // needs correcting.
  type(BOX_PORT, "995");
  click(SAVE);
  EXPECT_EQ(rows(mailboxes()), (std::vector<std::string>{"anna|pop.test|995"}));
  EXPECT_FALSE(enabled(USER));
  add_mailbox("ben", "pop.b.test", "110");
  add_mailbox("cleo", "pop.c.test", "110");
  // A newly added mailbox becomes the selected one.
  EXPECT_EQ(selected_row(mailboxes()), 2);

  // Edit replaces the selected one; Cancel drops what was typed.
  mailboxes()->setCurrentItem(mailboxes()->topLevelItem(1));
  click(EDIT);
  type(USER, "BEN");
  click(SAVE);
  // Saving keeps the edited row selected, so this second Edit opens the same mailbox.
  click(EDIT);
  type(SERVER, "dropped.test");
  click(CANCEL);
  // Cancel shows the stored mailbox again, so the typed server is gone from the field as well as
  // from the list.
  EXPECT_EQ(text(SERVER), "pop.b.test");
  EXPECT_FALSE(enabled(SERVER));
  EXPECT_EQ(rows(mailboxes()), (std::vector<std::string>{"anna|pop.test|995", "BEN|pop.b.test|110",
                                                          "cleo|pop.c.test|110"}));
  // Delete selects the next one, or the new last one.
  click(DELETE);
  // Ben's row 1 is gone and cleo has moved up from row 2 into its place. Deleting her, now the
  // last row, moves the selection back to row 0.
  EXPECT_EQ(selected_row(mailboxes()), 1);
  EXPECT_EQ(text(USER), "cleo");
  click(DELETE);
  EXPECT_EQ(selected_row(mailboxes()), 0);
  EXPECT_EQ(rows(mailboxes()), (std::vector<std::string>{"anna|pop.test|995"}));
  click(DELETE);
  EXPECT_TRUE(rows(mailboxes()).empty());
  // With the list empty there is nothing to show, so the fields must not keep the deleted mailbox.
  EXPECT_EQ(text(USER), "");
}

// Apply goes through SMTP, POP3 and NNTP in turn and stops at the first refusal. What it wrote or
// started before that point stays, so each step here corrects one value and applies again to reach
// the next check.
TEST_F(EmailNewsPageTest, ApplyChecksInOrderAndKeepsWhatWasWrittenBefore) {
  int smtp = unused_port();
  // Values like these can only come from the file, because the fields refuse them when typed.
  // Apply therefore has to check the ports itself.
  write_file(settings_file_path(), "[smtp]\nlocport=70000\ngwport=abc\n[pop3]\nlocport=99999\n");
  open_page(PAGE);
  click(SMTP_USE);
  click(POP3_USE);
  click(HANG_UP);
  // An empty gateway: "use" and the hang-up are written, nothing else, nothing started.
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Please enter the name of your SMTP gateway");
  EXPECT_EQ(dialogs_.boxes.back().caption, "Error");
  EXPECT_EQ(dialogs_.boxes.back().icon(), MB_ICONERROR);
  EXPECT_EQ(focused(), field(SMTP_GATEWAY));
  EXPECT_EQ(read_text("smtp", "use"), "1");
  EXPECT_EQ(read_text("smtp", "dis"), "1");
  // The fallback "unwritten" tells a key that is missing from one that was written empty.
  EXPECT_EQ(read_text("smtp", "gateway", "unwritten"), "unwritten");
  EXPECT_EQ(read_text("pop3", "use", "unwritten"), "unwritten");
  // Service 0 is SMTP; POP3 is 1.
  EXPECT_FALSE(running(0));
  // The ports the file held: refused with the range, the local one first.
  type(SMTP_GATEWAY, "127.0.0.1");
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Please enter a port number below 65535");
  EXPECT_EQ(focused(), field(SMTP_LOCAL));
  // The refused text is left selected, so typing replaces it.
  EXPECT_EQ(field(SMTP_LOCAL)->selectedText(), "70000");
  // The gateway is written as soon as it passes, even though the port after it is refused.
  EXPECT_EQ(read_text("smtp", "gateway"), "127.0.0.1");
  type(SMTP_LOCAL, QString::number(smtp));
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Please enter a port number below 65535");
  EXPECT_EQ(focused(), field(SMTP_REMOTE));
  // The local port is valid by now, but it is not written while the remote one is still refused.
  EXPECT_EQ(read_text("smtp", "locport"), "70000");  // not yet written
  // Zero can be typed, unlike 70000, so it is left to Apply to refuse it.
  type(SMTP_REMOTE, "0");
  EXPECT_FALSE(apply());
  EXPECT_EQ(focused(), field(SMTP_REMOTE));
  type(SMTP_REMOTE, "25");
  // SMTP done and started; POP3's port is next.
  EXPECT_FALSE(apply());
  // SMTP is complete and running although Apply as a whole returned false: a section takes effect
  // before the next one is checked.
  EXPECT_TRUE(running(0));
  EXPECT_TRUE(accepts(smtp));
  EXPECT_EQ(read_text("smtp", "locport"), std::to_string(smtp));
  // POP3 words its refusal differently from SMTP, even for a port that is too high, here 99999.
  EXPECT_EQ(last_box(), "Please enter a valid port number");
  EXPECT_EQ(focused(), field(POP3_LOCAL));
  // Once unchecked, POP3 no longer has its port checked, so Apply gets as far as NNTP with 99999
  // still in the field.
  click(POP3_USE);
  click(NNTP_USE);
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Please enter the name of your ISP's news server");
  EXPECT_EQ(focused(), field(NNTP_GATEWAY));
  EXPECT_EQ(read_text("pop3", "use"), "0");
  // As with SMTP, "use" is written before the gateway is checked and survives the refusal.
  EXPECT_EQ(read_text("nntp", "use"), "1");
  click(NNTP_USE);
  ASSERT_TRUE(apply());
  EXPECT_EQ(read_text("nntp", "use"), "0");
}

TEST_F(EmailNewsPageTest, ApplyWritesTheSectionsAndRunsMovesAndHaltsTheServices) {
  int smtp = unused_port(), smtp2 = unused_port(), pop3 = unused_port(), nntp = unused_port();
  // The stale gateway and the unknown key "extra" are there to show that Apply does not carry old
  // [pop3] content over.
  start_services(smtp_settings(smtp, 25) + "[pop3]\nuse=0\ngateway0=stale.test\nextra=gone\n");
  ASSERT_TRUE(accepts(smtp));
  open_page(PAGE);
  EXPECT_TRUE(checked(SMTP_USE));
  // POP3 is off in the file, so it has to be checked before Delete and Add respond.
  click(POP3_USE);
  type(POP3_LOCAL, QString::number(pop3));
  mailboxes()->setCurrentItem(mailboxes()->topLevelItem(0));
  click(DELETE);
  add_mailbox("anna", "pop.a.test", "995");
  add_mailbox("ben", "pop.b.test", "110");
  click(NNTP_USE);
  type(NNTP_GATEWAY, "news.test");
  type(NNTP_LOCAL, QString::number(nntp));
  type(NNTP_REMOTE, "119");
  ASSERT_TRUE(apply());
  EXPECT_TRUE(dialogs_.boxes.empty()) << last_box();
  // [pop3] written afresh, in this order.
  EXPECT_EQ(keys("pop3"), (std::vector<std::string>{"use", "locport", "gateway0", "gwuser0", "gwport0", "gateway1",
                                                    "gwuser1", "gwport1"}));
  EXPECT_EQ(read_text("pop3", "locport"), std::to_string(pop3));
  EXPECT_EQ(read_text("pop3", "gwuser1"), "ben");
  EXPECT_EQ(read_text("pop3", "gwport0"), "995");
  // Unlike [pop3], this section is updated in place: its four keys keep the order they had in the
  // file, and "dis" is added at the end.
  EXPECT_EQ(keys("smtp"), (std::vector<std::string>{"use", "locport", "gwport", "gateway", "dis"}));
  EXPECT_EQ(read_text("smtp", "dis"), "0");
  // [nntp] did not exist before, so its keys stand in the order Apply writes them.
  EXPECT_EQ(keys("nntp"), (std::vector<std::string>{"use", "gateway", "gwport", "locport"}));
  EXPECT_TRUE(accepts(pop3));
  EXPECT_TRUE(accepts(nntp));
  EXPECT_TRUE(line(" POP3 service started on port " + std::to_string(pop3)));
  EXPECT_TRUE(line(" NNTP service started on port " + std::to_string(nntp)));
  // A second Apply starts nothing again.
  std::size_t lines = lines_now();
  // The ports are unchanged and the services already running, so they are left alone and no line
  // is added to the log.
  ASSERT_TRUE(apply());
  EXPECT_EQ(lines_now(), lines);

  // Moved, and halted.
  type(SMTP_LOCAL, QString::number(smtp2));
  // This unchecks NNTP, so one Apply has to move SMTP and halt NNTP together.
  click(NNTP_USE);
  ASSERT_TRUE(apply());
  EXPECT_TRUE(accepts(smtp2));
  // A move must also give up the old port, not just open the new one.
  EXPECT_FALSE(accepts(smtp));
  EXPECT_TRUE(line(" SMTP service restarted on port " + std::to_string(smtp2)));
  EXPECT_FALSE(accepts(nntp));
  EXPECT_TRUE(line(" NNTP service halted on port " + std::to_string(nntp)));
  EXPECT_EQ(read_text("nntp", "use"), "0");

  // The hang-up is written only while a service is checked.
  click(SMTP_USE);
  click(POP3_USE);
  click(HANG_UP);
  // NNTP was unchecked above, so no service is left and the hang-up is disabled. The "dis" read
  // below is still the 0 from the earlier Apply.
  EXPECT_FALSE(enabled(HANG_UP));
  ASSERT_TRUE(apply());
  EXPECT_EQ(read_text("smtp", "dis"), "0");
  EXPECT_FALSE(accepts(smtp2));
  EXPECT_FALSE(accepts(pop3));
  EXPECT_EQ(service_window, 0u);  // the last service halted takes the window with it
}

TEST_F(EmailNewsPageTest, AMoveToAPortInUseStopsTheServiceAndTheNextApplyStartsIt) {
  int pop3 = unused_port(), taken = unused_port(), free = unused_port(), nntp = unused_port();
  start_services("[pop3]\nuse=1\nlocport=" + std::to_string(pop3) + "\n");
  ASSERT_TRUE(accepts(pop3));
  open_page(PAGE);
  // The port is taken only after the service has started on its own, and it stays taken until the
  // test ends.
  Holder holder(taken);
  type(POP3_LOCAL, QString::number(taken));
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Error: Port " + std::to_string(taken) + " inuse");
  EXPECT_EQ(dialogs_.boxes.back().caption, "Error");
  EXPECT_EQ(focused(), field(POP3_LOCAL));
  EXPECT_FALSE(accepts(pop3));  // the old listener is closed
  // A move closes the old listener before the new port is known to open, so a failed one leaves
  // POP3 stopped altogether and not on its former port.
  EXPECT_FALSE(running(1));
  EXPECT_TRUE(sheet_->isVisible());
  // Still taken: opening it again fails the same way rather than passing for started.
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Error: Port " + std::to_string(taken) + " inuse");
  // POP3 is stopped by now, so this Apply starts it afresh on the new port instead of moving it.
  type(POP3_LOCAL, QString::number(free));
  ASSERT_TRUE(apply());
  EXPECT_TRUE(accepts(free));
  EXPECT_TRUE(running(1));

  // NNTP says it with a space.
  Holder news(nntp);
  click(NNTP_USE);
  type(NNTP_GATEWAY, "news.test");
  type(NNTP_LOCAL, QString::number(nntp));
  EXPECT_FALSE(apply());
  EXPECT_EQ(last_box(), "Error: Port " + std::to_string(nntp) + " in use");
  EXPECT_EQ(focused(), field(NNTP_LOCAL));
}

TEST_F(EmailNewsPageTest, TypedTextsNeverPlantALineOrASection) {
  // This is the value a planted line would change, and it is read again at the end.
  write_file(settings_file_path(), "[main]\nstarted=1\n");
  open_page(PAGE);
  click(POP3_USE);
  type(POP3_LOCAL, QString::number(unused_port()));
  click(ADD);
  // The opening bracket is dropped and the closing one kept, so "anna[main]" is stored as
  // "annamain]", which can no longer read as a section header.
  type(USER, "anna[main]");
  type(SERVER, "pop.test");
  field(SERVER)->insert("\nstarted=0");  // a pasted line end is refused whole
  click(SAVE);
  click(SMTP_USE);
  type(SMTP_GATEWAY, "[x]mail.test");
  type(SMTP_LOCAL, QString::number(unused_port()));
  ASSERT_TRUE(apply());
  EXPECT_EQ(read_text("pop3", "gwuser0"), "annamain]");
  EXPECT_EQ(read_text("pop3", "gateway0"), "pop.test");
  EXPECT_EQ(read_text("smtp", "gateway"), "x]mail.test");
  // A planted header would show up here as an extra section. [nntp] is listed although its box was
  // never checked, because Apply writes its "use" either way.
  EXPECT_EQ(profile_sections(settings_file_path().c_str()),
            (std::vector<std::string>{"main", "smtp", "pop3", "nntp"}));
  EXPECT_EQ(read_int("main", "started", 0), 1);
}

TEST_F(EmailNewsPageTest, CancelWritesNothingAndTouchesNoService) {
  int smtp = unused_port();
  start_services(smtp_settings(smtp, 25));
  // Taken after the services have started, so anything they write while starting is already in the
  // comparison.
  std::string before = ini();
  open_page(PAGE);
  // The file has SMTP on, so this click unchecks it. An Apply would halt the service, which is why
  // it must still accept connections at the end.
  click(SMTP_USE);
  click(POP3_USE);
  add_mailbox("anna", "pop.test", "110");
  sheet_->cancel_button()->click();
  // Pending deletes run before the comparison, so anything written while the sheet is taken down
  // would be noticed too.
  flush_deletes();
  EXPECT_EQ(ini(), before);
  EXPECT_TRUE(accepts(smtp));
}

}  // namespace
