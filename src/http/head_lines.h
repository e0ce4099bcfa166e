// Reading a message head line by line, for the rewrites of the heads the proxy passes on (the
// request towards the server, the reply towards the browser). A line ends at LF, its CR before
// that dropped; a line that starts with a blank continues the header before it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qp {

inline std::string lowered(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// Each line of the head without its line end (CR LF or a bare LF), the empty last one included.
template <class Visit>
void for_each_line(std::string_view head, Visit visit) {
  while (!head.empty()) {
    std::size_t lf = head.find('\n');
    std::size_t n = lf == std::string_view::npos ? head.size() : lf + 1;
    std::string_view line = head.substr(0, lf == std::string_view::npos ? head.size() : lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    head.remove_prefix(n);
  }
}

inline bool is_continuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The header's name as written (empty for a line without a colon).
inline std::string_view header_name(std::string_view line) {
  std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, colon));
}

inline std::string_view header_value(std::string_view line) {
  std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : trimmed(line.substr(colon + 1));
}

// The options of every `name` header of the head (Connection, Proxy-Connection), lower-cased:
// the hop's own options and the headers that belong to the hop alone (RFC 9110 7.6.1).
inline std::vector<std::string> header_options(std::string_view head, std::string_view name) {
  std::vector<std::string> options;
  bool first = true;  // the request or status line is no header
  for_each_line(head, [&](std::string_view line) {
    if (first || is_continuation(line) || lowered(header_name(line)) != name) {
      first = false;
      return;
    }
    std::string_view value = header_value(line);
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view option = trimmed(value.substr(0, comma));
      if (!option.empty()) options.push_back(lowered(option));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  });
  return options;
}

}  // namespace qp
