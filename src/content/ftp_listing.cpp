// The folder listing page, in the order of its steps: the header and heading, a row per line
// of the listing, the closing line; and the page file of a session built from its listing file.
#include "content/ftp_listing.h"

#include <array>
#include <vector>

#include "content/ftp_url.h"
#include "content/local_web.h"
#include "content/temporary_file.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "platform/files.h"

namespace qp {
namespace {

// Turns the raw text of an FTP folder listing into an HTML page with a link per entry. The listing
// file is read twice: first to learn whether the path and the names are UTF-8, which decides the
// charset in the header, then line by line, each line becoming a table row or plain text. The page
// collects in a string that is flushed to a new temporary file as it grows. The page functions
// append to the string they are given and must be called in the order start, lines, end.
constexpr std::size_t READ_BLOCK = 65536;
// The page goes to its file in pieces of about this size, so no listing is held whole.
constexpr std::size_t WRITE_BLOCK = 65536;

// A field is kept as a position, not as text, so that a caller can also take everything from a
// field's start to the end of the line.
struct Field {
  std::size_t start;
  std::size_t length;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<Field> fields_of(std::string_view line) {
  std::vector<Field> fields;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    fields.push_back({start, i - start});
  }
  return fields;
}

// True for an empty text as well, so callers check length or content separately where that
// matters.
bool only_of(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// "-rw-r--r--", "drwxr-xr-x", "lrwxrwxrwx", maybe with an 11th mark for extended rights.
bool unix_mode(std::string_view field) {
  // With 11 characters the last one is accepted unchecked; the nine after the type letter must be
  // permission letters or dashes.
  if (field.size() != 10 && field.size() != 11) return false;
  return std::string_view("-dlbcps").find(field[0]) != std::string_view::npos &&
         only_of(field.substr(1, 9), "-rwxsStTlL");
}

// "01-02-24", "2024-01-02" or "01/02/2024", then "10:32AM" or "10:32", then "<DIR>" or a size.
bool dos_fields(std::string_view date, std::string_view time, std::string_view kind) {
  // The separator is required, so a bare number such as "20240102" is not taken for a date.
  bool date_ok = date.size() >= 8 && date.size() <= 10 && is_digit(date[0]) && only_of(date, "0123456789-/.") &&
                 date.find_first_of("-/.") != std::string_view::npos;
  std::string_view clock = time;
  if (clock.size() > 2) {
    // "10:32AM" is tested as "10:32"; a time without a mark stays whole.
    std::string_view mark = clock.substr(clock.size() - 2);
    if (mark == "AM" || mark == "PM" || mark == "am" || mark == "pm") clock.remove_suffix(2);
  }
  bool time_ok = !clock.empty() && is_digit(clock[0]) && only_of(clock, "0123456789:") &&
                 clock.find(':') != std::string_view::npos;
  bool kind_ok = kind == "<DIR>" || only_of(kind, "0123456789,.");
  return date_ok && time_ok && kind_ok;
}

std::string_view trim_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// UTF-8 read in pieces: a character may be cut between two of them.
class Utf8Check {
 public:
  void feed(std::string_view bytes) {
    for (char ch : bytes) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (pending_ > 0) {
        // Continuation bytes are 0x80 to 0xBF, whose top two bits are 10. A failure sticks,
        // whatever follows.
        ok_ = ok_ && (c >> 6) == 2;
        --pending_;
      } else if (c >= 0x80) {
        // The lead byte tells how many continuation bytes must follow: 0xC3 needs one, 0xE2 two,
        // 0xF0 three. A byte that cannot begin a character gives 0 and fails.
        pending_ = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        ok_ = ok_ && pending_ > 0;
      }
    }
  }
  // A text that ends inside a character is not valid, though failed() is still false, since more
  // bytes could complete it.
  bool valid() const { return ok_ && pending_ == 0; }
  bool failed() const { return !ok_; }

 private:
  int pending_ = 0;
  bool ok_ = true;
};

void append_cell(std::string& page, std::string_view text) {
  page += "<TD>";
  page += html_escape(text);
  page += "</TD>";
}

}  // namespace

bool is_utf8(std::string_view text) {
  Utf8Check check;
  check.feed(text);
  return check.valid();
}

void listing_page_start(std::string& page, std::string_view path, bool utf8) {
  std::string shown = html_escape(percent_decode(path));
  page += utf8 ? "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
               : "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
  page += "<HTML><HEAD><TITLE>";
  page += shown;
  page += "</TITLE></HEAD><BODY><H1>Directory ";
  page += shown;
  page += " </H1><HR><TABLE border=\"0\">\r\n";
  // `path` must end in "/", because ".." and the entry names are appended directly: "/pub/" links
  // to "/pub/..". The root has no parent link.
  if (path != "/") {
    page += "<A HREF=\"";
    page += html_escape(percent_encode_path(percent_decode(path)));
    page += "..\"><I>Parent directory</I></A>\r\n\r\n";
  }
}

void listing_page_line(std::string& page, std::string_view line, std::string_view path) {
  std::vector<Field> fields = fields_of(line);
  // Lines too short to be an entry, such as "total 12", are shown as text without a link.
  if (fields.size() < 4) {
    page += html_escape(line);
    page += "\r\n";
    return;
  }
  // How many fields stand before the name, and where the name begins.
  std::size_t cells = fields.size() - 1;
  std::string_view name = line.substr(fields.back().start, fields.back().length);
  std::string_view link_target;
  auto field = [&](std::size_t i) { return line.substr(fields[i].start, fields[i].length); };
  if (fields.size() >= 9 && unix_mode(field(0))) {
    cells = 8;
    // In "-rw-r--r-- 1 ftp ftp 1024 Jan 2 10:32 my file.txt" eight fields precede the name, which
    // runs to the end of the line so that its blanks survive.
    name = trim_line_end(line.substr(fields[8].start));
    if (field(0)[0] == 'l') {
      std::size_t arrow = name.find(" -> ");
      if (arrow != std::string_view::npos) {
        // "pub -> /srv/pub" links to "pub"; the arrow and target are shown behind the link and
        // stay out of the address.
        link_target = name.substr(arrow);
        name = name.substr(0, arrow);
      }
    }
  } else if (dos_fields(field(0), field(1), field(2))) {
    cells = 3;
    name = trim_line_end(line.substr(fields[3].start));
  }
  if (name == "." || name == "..") return;

  page += "<TR>";
  for (std::size_t i = 0; i < cells; ++i) append_cell(page, field(i));
  // The name is never empty here, as it begins at a non-blank character and the arrow cut off
  // above begins with a blank. A name starting with "/" replaces the folder's path instead of
  // extending it.
  std::string href = name.front() == '/' ? percent_encode_path(name)
                                         : percent_encode_path(percent_decode(path)) + percent_encode_path(name);
  page += "<TD> <A HREF=\"";
  page += html_escape(href);
  page += "\">";
  page += html_escape(name);
  page += "</A>";
  page += html_escape(link_target);
  page += "\r\n</TD></TR>";
}

void listing_page_end(std::string& page) {
  page += "</TABLE><HR><I><A HREF=\"";
  page += LISTING_SITE;
  page += "\">Quellport</A></I></BODY></HTML>";
}

void close_listing_file(HttpSession* s) { close_file(s->listing_file_handle); }

// Returns 1 when the page is written and the listing file is used up; on 0 the listing file and
// its name stay in the session.
int build_listing_page(HttpSession* s) {
  std::string_view path = s->ftp_path.data();
  // No listing file: the server sent nothing for an empty folder, which is a page without rows.
  File listing;
  if (s->listing_file[0] != '\0') {
    listing = File(s->listing_file.data(), FileMode::read);
    if (!listing.is_open() || listing.size() < 0) return 0;
  }
  int page_file = create_temporary_file("htm", s->serve_file.data(), s->serve_file.size());
  if (page_file == INVALID_FILE) return 0;

  // The names' encoding, read once before the page is written.
  std::array<char, READ_BLOCK> block;
  Utf8Check check;
  // The path appears in the page beside the names, so it has to pass the same check.
  check.feed(percent_decode(path));
  for (std::int64_t at = 0; listing.is_open() && !check.failed();) {
    // This pass gives its own offsets; the second one calls listing.read without any and needs the
    // file to be still at its start. An error here just ends the check.
    long n = read_file_at(listing.descriptor(), block.data(), block.size(), at);
    if (n <= 0) break;
    at += n;
    check.feed(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }

  std::string page;
  // A flush comes after a whole row, so the text can pass WRITE_BLOCK before it is written; the
  // spare room avoids regrowing.
  page.reserve(WRITE_BLOCK * 2);
  bool written = true;
  auto flush = [&](bool always) {
    // After a failed write nothing more is written, and the read loop ends at its next test.
    if (!written || (!always && page.size() < WRITE_BLOCK)) return;
    written = write_file_all(page_file, page.data(), page.size()) >= 0;
    page.clear();
  };
  listing_page_start(page, path, check.valid());

  std::string line;
  bool cut = false;  // the rest of an overlong line is being dropped
  while (listing.is_open() && written) {
    long n = listing.read(block.data(), block.size());
    if (n < 0) written = false;
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      char c = block[static_cast<std::size_t>(i)];
      if (c == '\n') {
        listing_page_line(page, trim_line_end(line), path);
        line.clear();
        cut = false;
        flush(false);
      } else if (!cut) {
        line += c;
        // The first LISTING_LINE_MAX bytes are kept and still make a row; the rest is skipped up
        // to the next LF.
        cut = line.size() >= LISTING_LINE_MAX;
      }
    }
  }
  // The last line may lack its LF and would otherwise be lost.
  if (!line.empty()) listing_page_line(page, trim_line_end(line), path);
  listing_page_end(page);
  flush(true);
  close_file(page_file);
  if (!written) return 0;

  // Closed before removal, since Windows can refuse to delete an open file. The cleared name then
  // means "no listing file", as tested at the top.
  listing.close();
  if (s->listing_file[0] != '\0') remove_file(s->listing_file.data());
  s->listing_file.clear();
  return 1;
}

}  // namespace qp
