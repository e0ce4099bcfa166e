#include "access/restrictions_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cstdio>
#include <cstring>

#include "access/restrictions.h"
#include "core/dialogs.h"
#include "core/settings.h"
#include "ui/entry_list.h"
#include "ui/page_controls.h"

namespace qp::ui {
namespace {

constexpr const char* SECTION = "web-access";

struct ListSpec {
  const char* name;  // object name of the list; its buttons are "<name>.add" and so on
  const char* section;
  const char* key_format;
  std::size_t value_limit;  // buffer the list's values are read into
  const char* message_key;  // [Messages] key of its refusal text
  const char* add_caption;
  const char* add_prompt;
  const char* edit_caption;
  const char* edit_prompt;
  const char* list_tip;
  const char* add_tip;
  const char* edit_tip;
  const char* delete_tip;
};

constexpr ListSpec SPECS[3] = {
    {"allowed", "allowed-sites", "site%d", ALLOWED_VALUE, "1", "Add Allowed Site", "Please enter the site to allow",
     "Edit Allowed Site", "Please edit the site to allow", "Sites that can be connected to",
     "Add a site to allowed list", "Edit a site in allowed list", "Remove a site from allowed list"},
    {"sites", "disallowed-sites", "site%d", LIST_VALUE, "2", "Add Disallowed Site", "Please enter the site to disallow",
     "Edit Disllowed Site", "Please edit the site to disallow", "Sites that cannot be connected to",
     "Add a site to disallowed list", "Edit a site in disallowed list", "Remove a site from disallowed list"},
    {"words", "disallowed-words", "word%d", LIST_VALUE, "3", "Add Disallowed Word", "Please enter the word to disallow",
     "Edit Disllowed Word", "Please edit the word to disallow", "List of words that are banned in a URL",
     "Add a word to disallow", "Edit a word to disallow", "Remove a word from disallowed list"},
};

constexpr const char* MODE_TEXTS[3] = {"Allow web access to all sites", "Allow web access to the following sites only",
                                       "Allow web access to all sites except the following"};
constexpr const char* MODE_TIPS[3] = {"Do not restrict web connections", "Allow web connections to certain sites only",
                                      "Disllow web connections to certain sites"};

// The text-entry dialog over `initial`: what was entered, made plain; "" when it did not end
// with OK on a text.
std::string ask(const char* caption, const char* prompt, const std::string& initial) {
  TextEntryRecord record;
  set_entry_text(record.caption, caption);
  set_entry_text(record.prompt, prompt);
  set_entry_text(record.initial, initial);
  if (text_entry_dialog(record) != 1) return "";
  return plain_text(std::string(record.result.data(), strnlen(record.result.data(), record.result.size())));
}

void show_text(const std::string& text, QTreeWidgetItem* row) { row->setText(0, QString::fromStdString(text)); }

}  // namespace

// One of the page's lists with its Add, Edit, Delete, Message and Import buttons.
class SiteWordList : public QWidget {
 public:
  SiteWordList(const ListSpec& spec, QWidget* parent);
  const std::vector<std::string>& entries() const { return list_.entries(); }
  void assign(std::vector<std::string> entries) { list_.assign(std::move(entries)); }
  void select_first() { list_.select(0); }

 private:
  void add();
  void edit();
  void remove();
  void message();
  void import();

  const ListSpec& spec_;
  EntryList<std::string> list_;
};

SiteWordList::SiteWordList(const ListSpec& spec, QWidget* parent)
    : QWidget(parent), spec_(spec), list_(list_view(0, {}, this), show_text) {
  QString name = spec.name;
  list_.view()->setObjectName(name);
  list_.view()->setToolTip(spec.list_tip);
  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(list_.view(), 0, 0, 6, 1);
  struct Button {
    const char* suffix;
    const char* text;
    const char* tip;
    void (SiteWordList::*command)();
  };
  const Button buttons[5] = {{"add", "Add", spec.add_tip, &SiteWordList::add},
                             {"edit", "Edit", spec.edit_tip, &SiteWordList::edit},
                             {"delete", "Delete", spec.delete_tip, &SiteWordList::remove},
                             {"message", "Message", "Enter a message when request refused", &SiteWordList::message},
                             {"import", "Import", "Import a list in text format", &SiteWordList::import}};
  for (int i = 0; i < 5; ++i) {
    QPushButton* b = push_button(0, buttons[i].text, buttons[i].tip, this);
    b->setObjectName(name + "." + buttons[i].suffix);
    connect(b, &QPushButton::clicked, this, [this, command = buttons[i].command] { (this->*command)(); });
    layout->addWidget(b, i, 1);
  }
  layout->setRowStretch(5, 1);
}

void SiteWordList::add() {
  std::string text = ask(spec_.add_caption, spec_.add_prompt, "");
  if (!text.empty()) list_.append(std::move(text));
}

void SiteWordList::edit() {
  int n = list_.selected();
  if (n < 0) return;
  std::string text = ask(spec_.edit_caption, spec_.edit_prompt, list_.at(n));
  if (!text.empty()) list_.replace(n, std::move(text));
}

void SiteWordList::remove() {
  int n = list_.selected();
  if (n >= 0) list_.remove(n, AfterDelete::previous);
}

// Written at once, whatever becomes of the sheet.
void SiteWordList::message() {
  std::string current = read_text("Messages", spec_.message_key, REFUSED_DEFAULT, LIST_VALUE);
  std::string text = ask("Edit Refused Message", "Enter message when request is refused", current);
  if (!text.empty()) write_text("Messages", spec_.message_key, text.c_str());
}

void SiteWordList::import() {
  std::string path = pick_file("Select Import File", "Text File(*.txt)");
  if (path.empty()) return;
  dialog_backend().wait_cursor(true);
  std::vector<std::string> entries;
  bool cut = false;
  for (const std::string& token : read_word_file(path.c_str())) {
    std::string text = plain_text(token);
    if (text.empty()) continue;
    if (entries.size() == static_cast<std::size_t>(LIST_ENTRIES_MAX)) {
      cut = true;
      break;
    }
    entries.push_back(std::move(text));
  }
  list_.assign(std::move(entries));
  select_first();
  dialog_backend().wait_cursor(false);
  if (cut) {
    char text[128];
    std::snprintf(text, sizeof text, "Only the first %d entries of the file were imported", LIST_ENTRIES_MAX);
    message_box(text, "Warning", MB_OK | MB_ICONWARNING);
  }
}

SettingsPage* make_restrictions_page() { return new RestrictionsPage; }

RestrictionsPage::RestrictionsPage() {
  auto* layout = new QGridLayout(this);
  modes_ = new QButtonGroup(this);
  QRadioButton* mode_buttons[3];
  for (int m = 0; m < 3; ++m) {
    mode_buttons[m] = new QRadioButton(MODE_TEXTS[m], this);
    mode_buttons[m]->setObjectName(QStringLiteral("mode%1").arg(m));
    mode_buttons[m]->setToolTip(MODE_TIPS[m]);
    modes_->addButton(mode_buttons[m], m);
  }
  site_block_ = check_box(0, "Refuse access to these sites", "Enable site restriction", this);
  site_block_->setObjectName("siteblock");
  word_block_ = check_box(0, "Refuse access if URL contains the following words",
                          "Enable site restriction based upon words in URL", this);
  word_block_->setObjectName("wordblock");
  for (int i = 0; i < 3; ++i) lists_[static_cast<std::size_t>(i)] = new SiteWordList(SPECS[i], this);

  layout->addWidget(mode_buttons[0], 0, 0, 1, 2);
  layout->addWidget(mode_buttons[1], 1, 0);
  layout->addWidget(lists_[allowed], 2, 0, 4, 1);
  layout->addWidget(mode_buttons[2], 1, 1);
  layout->addWidget(site_block_, 2, 1);
  layout->addWidget(lists_[sites], 3, 1);
  layout->addWidget(word_block_, 4, 1);
  layout->addWidget(lists_[words], 5, 1);

  connect(modes_, &QButtonGroup::idClicked, this, [this] { enable_lists(); });
  for (QCheckBox* c : {site_block_, word_block_}) connect(c, &QCheckBox::clicked, this, [this] { enable_lists(); });
}

RestrictionsPage::~RestrictionsPage() = default;

const std::vector<std::string>& RestrictionsPage::entries(List list) const { return lists_[list]->entries(); }

int RestrictionsPage::mode() const { return modes_->checkedId(); }

void RestrictionsPage::enable_lists() {
  int m = mode();
  lists_[allowed]->setEnabled(m == 1);
  site_block_->setEnabled(m == 2);
  word_block_->setEnabled(m == 2);
  lists_[sites]->setEnabled(m == 2 && site_block_->isChecked());
  lists_[words]->setEnabled(m == 2 && word_block_->isChecked());
}

void RestrictionsPage::load() {
  lists_[allowed]->assign(read_list(SPECS[allowed].section, SPECS[allowed].key_format, ALLOWED_VALUE, MAX_LIST_KEYS));
  // The disallowed lists as the checks hold them, which is what the last Apply gave them.
  lists_[sites]->assign(disallowed_sites());
  lists_[words]->assign(disallowed_words());
  site_block_->setChecked(read_int(SECTION, "siteblock", 0) == 1);
  word_block_->setChecked(read_int(SECTION, "wordblock", 0) == 1);
  check_button(modes_, read_int(SECTION, "blocking", 0));  // a value the page has no button for checks none
  enable_lists();
  for (SiteWordList* list : lists_)
    if (list->isEnabled()) list->select_first();
}

bool RestrictionsPage::apply() {
  // No mode button checked (a value the page does not know): the stored one stays.
  if (mode() >= 0) write_int(SECTION, "blocking", mode());
  rewrite_list(SPECS[allowed].section, SPECS[allowed].key_format, entries(allowed));
  write_text(SECTION, "siteblock", site_block_->isChecked() ? "1" : "0");
  write_text(SECTION, "wordblock", word_block_->isChecked() ? "1" : "0");
  for (List l : {sites, words}) rewrite_list(SPECS[l].section, SPECS[l].key_format, entries(l));
  replace_disallowed_lists(entries(sites), entries(words));
  return true;
}

}  // namespace qp::ui
