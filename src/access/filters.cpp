// The web filters: the counting pass that makes the set in force, then the restriction check
// in the order of its steps (file types, keywords, clients).
#include "access/filters.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "access/checks.h"
#include "access/client_names.h"
#include "access/filter_record.h"
#include "access/refusal.h"
#include "access/restrictions.h"
#include "access/site_list.h"
#include "access/site_pattern.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "core/settings.h"
#include "platform/clock.h"

namespace qp {
namespace {

// The active filters in force at one hour of one weekday, by what they test. Every refusal is
// the same (one text, one page), so only whether some filter refuses matters, not which.
struct FilterSet {
  std::uint64_t version = 0;
  int weekday = -1;
  int hour = -1;
  bool any = false;                         // some filter in force
  std::vector<std::string> extensions;      // distinct, upper-cased
  SiteList keywords;                        // each keyword K as the pattern *K*
  std::vector<std::string> starred_keywords;  // keywords holding a "*", searched as they are
  std::vector<std::string> patterns;        // client address patterns
  std::unordered_set<std::string> addresses;
  std::unordered_set<std::string> host_names;
  std::unordered_map<std::uint32_t, bool> client_answers;  // patterns and addresses, by client
};

// Pieces of `text` split at spaces and commas, empty ones dropped.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find_first_of(" ,", at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

void add_distinct(std::vector<std::string>& list, std::string item) {
  for (const std::string& have : list)
    if (have == item) return;
  list.push_back(std::move(item));
}

void build(FilterSet& set, const std::tm& now) {
  set.any = false;
  set.extensions.clear();
  set.starred_keywords.clear();
  set.patterns.clear();
  set.addresses.clear();
  set.host_names.clear();
  set.client_answers.clear();
  std::vector<std::string> keyword_patterns;
  for (const std::string& text : read_list("web-filters", "filter%d", LIST_VALUE, MAX_FILTERS)) {
    FilterRecord r = parse_filter_record(text);
    if (!r.active || r.value.empty() || !filter_in_force(r, now)) continue;
    if (r.kind == FILTER_FILE_TYPE) {
      std::vector<std::string> extensions = split_list(file_type_extensions(r.value));
      if (extensions.empty()) continue;
      for (std::string& e : extensions) add_distinct(set.extensions, std::move(e));
    } else if (r.kind == FILTER_KEYWORD) {
      std::vector<std::string> words = split_list(upper_ascii(r.value));
      if (words.empty()) continue;
      for (std::string& w : words) {
        if (w.find('*') != std::string::npos) add_distinct(set.starred_keywords, std::move(w));
        else keyword_patterns.push_back("*" + w + "*");
      }
    } else if (r.kind == FILTER_CLIENT) {
      switch (client_value_kind(r.value)) {
        case ClientValue::pattern: add_distinct(set.patterns, r.value); break;
        case ClientValue::address: set.addresses.insert(r.value); break;
        case ClientValue::host_name: set.host_names.insert(r.value); break;
      }
    } else {
      continue;
    }
    set.any = true;
  }
  set.keywords.assign(keyword_patterns);
}

FilterSet& filters_now() {
  static FilterSet set;
  std::tm now = local_time();
  std::uint64_t version = settings_version();
  if (version != set.version || version == 0 || now.tm_wday != set.weekday || now.tm_hour != set.hour) {
    build(set, now);
    set.version = version;
    set.weekday = now.tm_wday;
    set.hour = now.tm_hour;
  }
  return set;
}

bool file_type_refused(const FilterSet& set, std::string_view url) {
  for (const std::string& extension : set.extensions) {
    std::size_t at = find_text(url, extension);  // only its first occurrence is looked at
    if (at == std::string_view::npos) continue;
    std::size_t after = at + extension.size();
    if (after == url.size() || url[after] == ' ' || url[after] == '/' || url[after] == '?') return true;
  }
  return false;
}

bool keyword_refused(const FilterSet& set, std::string_view url) {
  if (set.keywords.any_match_upper(url)) return true;
  for (const std::string& word : set.starred_keywords)
    if (find_text(url, word) != std::string_view::npos) return true;
  return false;
}

bool client_refused(FilterSet& set, const HttpSession* session) {
  std::string_view text = session->client_address_text.data();
  if (!set.patterns.empty() || !set.addresses.empty()) {
    std::uint32_t address = session->client_address.address;
    auto known = set.client_answers.find(address);
    bool refused;
    if (known != set.client_answers.end()) {
      refused = known->second;
    } else {
      refused = set.addresses.count(std::string(text)) > 0;
      for (std::size_t i = 0; !refused && i < set.patterns.size(); ++i)
        refused = address_pattern_match(set.patterns[i], text);
      if (set.client_answers.size() >= CLIENT_ANSWERS_KEPT) set.client_answers.clear();
      set.client_answers.emplace(address, refused);
    }
    if (refused) return true;
  }
  if (set.host_names.empty()) return false;
  // The name is known here when dispatch waited for it (await_client_name); otherwise it is
  // asked for now, for the requests that follow, and no host-name filter matches this one.
  const std::string* name = remembered_client_name(session->client_address.address);
  if (!name) {
    ask_client_name(session->client_address.address);
    return false;
  }
  return !name->empty() && set.host_names.count(*name) > 0;
}

}  // namespace

bool host_name_filter_in_force() { return !filters_now().host_names.empty(); }

int restriction_check(HttpSession* session, const char* url_text) {
  if (site_and_word_block(session, url_text) == 1) return 1;
  FilterSet& set = filters_now();
  if (!set.any) return 0;
  std::string url = upper_ascii(checked_text(session, url_text));
  if (!file_type_refused(set, url) && !keyword_refused(set, url) && !client_refused(set, session)) return 0;
  char text[96];
  std::snprintf(text, sizeof text, " Filter violation from %s", session->client_address_text.data());
  trace_line(text);
  status_list_line(text, CAT_ERROR);
  send_refusal(session, server_message_page());
  return 1;
}

}  // namespace qp
