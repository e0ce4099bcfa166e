// The error and message pages, line by line as the browser receives them.
#include "http/pages.h"

#include <cstdio>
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
constexpr const char* TAIL_LINES[] = {"</body>\r\n", "</html>\r\n"};
constexpr std::size_t MESSAGE_PIECE = 32;

// Sends one line whole; false (the session closed) when the socket took less.
bool send_whole(HttpSession* session, const char* data, std::size_t length) {
  int sent = send_socket(session->client_socket, data, static_cast<int>(length));
  if (sent != static_cast<int>(length)) {
    close_session(session);
    return false;
  }
  return true;
}

bool send_line(HttpSession* session, const char* line) { return send_whole(session, line, std::strlen(line)); }

}  // namespace

void error_page(HttpSession* session, const char* text) {
  for (const char* line : HEAD_LINES)
    if (!send_line(session, line)) return;
  if (!send_line(session, "<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 2.1\">\r\n")) return;
  if (!send_line(session, "<title>Error</title>\r\n")) return;
  if (!send_line(session, HEAD_END)) return;
  if (!send_line(session, BODY_LINE)) return;
  if (!send_line(session, "<p><font color=\"#00000\" size=\"4\" >\r\n")) return;
  if (!send_line(session, "Quellport Message</font><font color=\"#000000\" size=\"4\"\r\n")) return;
  if (!send_line(session, "> </font><br>\r\n")) return;
  if (!send_line(session, "<br><br></p>\r\n")) return;
  std::string line = "<p align=\"left\"><font size=\"4\" color=\"#000000\">";
  line += text;
  line += "\r\n ";
  if (!send_whole(session, line.data(), line.size())) return;
  for (const char* tail : TAIL_LINES)
    if (!send_line(session, tail)) return;
}

void message_page(HttpSession* session, const char* text) {
  for (const char* line : HEAD_LINES)
    if (!send_line(session, line)) return;
  if (!send_line(session, "<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 2.0\">\r\n")) return;
  if (!send_line(session, "<title>Message</title>\r\n")) return;
  if (!send_line(session, HEAD_END)) return;
  if (!send_line(session, BODY_LINE)) return;
  if (!send_line(session, "<p><font color=\"#800000\" size=\"6\" >\r\n")) return;
  if (!send_line(session, "Quellport Message</font><font color=\"#000000\" size=\"6\"\r\n")) return;
  if (!send_line(session, "> </font><br>\r\n")) return;
  if (!send_line(session, "<hr></p>\r\n")) return;
  if (!send_line(session, "<p align=\"left\"><font size=\"4\" color=\"#000000\">\r\n ")) return;
  std::size_t length = std::strlen(text);
  for (std::size_t at = 0; at < length; at += MESSAGE_PIECE) {
    std::size_t piece = length - at < MESSAGE_PIECE ? length - at : MESSAGE_PIECE;
    if (!send_whole(session, text + at, piece)) return;
  }
  if (!send_line(session, "<br><br><p><hr> <font color=\"#000000\" size=\"2\">")) return;
  if (!send_line(session,
                 "<b><i>News and updates of Quellport are on <a href=\"https://quellport.example/\">"
                 "its web site</a>.</i></b>\r\n"))
    return;
  for (const char* tail : TAIL_LINES)
    if (!send_line(session, tail)) return;
}

}  // namespace qp
