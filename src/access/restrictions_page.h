// Page 4 of the settings sheet, "Access Restrictions": the restriction mode, the allowed sites,
// the disallowed sites and words with their switches, and the refusal messages. Apply writes
// [web-access] and the three lists and hands the disallowed lists to the running checks; a
// refusal message is written as soon as it is edited.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "ui/settings_sheet.h"

class QButtonGroup;
class QCheckBox;

namespace qp::ui {

class SiteWordList;

class RestrictionsPage final : public SettingsPage {
 public:
  RestrictionsPage();
  ~RestrictionsPage() override;
  void load() override;
  bool apply() override;

  enum List { allowed, sites, words };
  const std::vector<std::string>& entries(List list) const;
  // The mode the buttons show, -1 when none is checked.
  int mode() const;

 private:
  void enable_lists();

  QButtonGroup* modes_ = nullptr;
  QCheckBox* site_block_ = nullptr;
  QCheckBox* word_block_ = nullptr;
  std::array<SiteWordList*, 3> lists_{};
};

SettingsPage* make_restrictions_page();

}  // namespace qp::ui
