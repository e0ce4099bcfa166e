// The error and message pages, assembled line by line as the browser receives them and sent
// in one piece behind their status line, whose Content-Length needs the whole page.
#include "http/pages.h"

#include <cstring>
#include <string>

#include "core/pools.h"
#include "http/http_proxy.h"
#include "platform/socket.h"

namespace qp {
namespace {

constexpr const char* HEAD_LINES[] = {
    "<html>\r\n\r\n",
    "<head>\r\n",
    "<meta http-equiv=\"Content-Type\"\r\n",
    "content=\"text/html; charset=iso-8859-1\">\r\n",
};
constexpr const char* BODY_LINE =
    "<body leftmargin=\"20\" bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\">\r\n";
constexpr const char* HEAD_END = "</head>\r\n\r\n";
constexpr const char* TAIL = "</body>\r\n</html>\r\n";

// Everything up to the text's paragraph: the two pages differ in their generator, title,
// banner colour and size, and the rule under the banner.
std::string page_start(const char* generator, const char* title, const char* banner_font, const char* size,
                       const char* rule) {
  std::string page;
  for (const char* line : HEAD_LINES) page += line;
  page += generator;
  page += title;
  page += HEAD_END;
  page += BODY_LINE;
  page += banner_font;
  page += "Quellport Message</font><font color=\"#000000\" size=\"";
  page += size;
  page += "\"\r\n> </font><br>\r\n";
  page += rule;
  return page;
}

}  // namespace

bool send_page(HttpSession* session, HttpStatus status, std::string_view page) {
  std::string bytes = page_header(status, page.size());
  bytes.append(page);
  int sent = send_socket(session->client_socket, bytes.data(), static_cast<int>(bytes.size()));
  if (sent != static_cast<int>(bytes.size())) {
    close_session(session);
    return false;
  }
  return true;
}

bool error_page(HttpSession* session, HttpStatus status, const char* text) {
  std::string page = page_start("<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 2.1\">\r\n",
                                "<title>Error</title>\r\n", "<p><font color=\"#00000\" size=\"4\" >\r\n", "4",
                                "<br><br></p>\r\n");
  page += "<p align=\"left\"><font size=\"4\" color=\"#000000\">";
  page += text;
  page += "\r\n ";
  page += TAIL;
  return send_page(session, status, page);
}

bool message_page(HttpSession* session, HttpStatus status, const char* text) {
  std::string page = page_start("<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 2.0\">\r\n",
                                "<title>Message</title>\r\n", "<p><font color=\"#800000\" size=\"6\" >\r\n", "6",
                                "<hr></p>\r\n");
  page += "<p align=\"left\"><font size=\"4\" color=\"#000000\">\r\n ";
  page += text;
  page += "<br><br><p><hr> <font color=\"#000000\" size=\"2\">";
  page +=
      "<b><i>News and updates of Quellport are on <a href=\"https://quellport.example/\">"
      "its web site</a>.</i></b>\r\n";
  page += TAIL;
  return send_page(session, status, page);
}

}  // namespace qp
