// The refusal pages, piece by piece in the order the browser receives them, and their sending.
#include "access/refusal.h"

#include "core/pools.h"
#include "http/http_proxy.h"
#include "http/pages.h"
#include "http/request_parser.h"

namespace qp {
namespace {

// Builds the two HTML bodies for refused requests and sends one with a 403 status, after which the
// session is closed. Both builders join the shared pieces below around their own title, body
// colours and text. They only return a string, which the caller passes to send_refusal, as
// restriction_check does with the fixed message.
constexpr const char* HEAD_PIECES =
    "<html>\r\n\r\n"
    "<head>\r\n"
    "<meta http-equiv=\"Content-Type\"\r\n"
    "content=\"text/html; charset=iso-8859-1\">\r\n"
    "<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 2.1\">\r\n";
constexpr const char* FONT_PIECE = "<p><font color=\"#000000\" size=\"4\" >\r\n";
// Starts with the ">" that ends the font tag both builders leave open just before it, so text
// added between the two would land inside that tag.
constexpr const char* CLOSING_PIECES =
    "> </font><br>\r\n"
    "</p>\r\n";

}  // namespace

std::string access_violation_page(const char* text) {
  std::string page = HEAD_PIECES;
  page += "<title>Access Violation</title>\r\n";
  page += "</head>\r\n\r\n";
  page += "<body leftmargin=\"20\" bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\">\r\n";
  page += FONT_PIECE;
  page += "<hr><div>";
  page += text;
  page += "</div><hr></font><font color=\"#000000\" size=\"6\"\r\n";
  page += CLOSING_PIECES;
  return page;
}

std::string server_message_page() {
  std::string page = HEAD_PIECES;
  page += "<title>Server Message</title>\r\n";
  page += "</head>\r\n\r\n";
  page += "<body leftmargin=\"15\" bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#000000\">\r\n";
  page += FONT_PIECE;
  page += "Quellport <br><br>Access to the requested site is not allowed at this time.<br><br>Please contact your "
          "system administrator for further details.</font><font color=\"#000000\" size=\"6\"\r\n";
  page += CLOSING_PIECES;
  page += "<p align=\"left\"><font size=\"4\" color=\"#000000\">\r\n ";
  page += "</body>\r\n";
  page += "</html>\r\n";
  return page;
}

// The session is closed on either outcome, so a caller must stop handling the request afterwards.
// A CONNECT request gets an empty body, whatever page was passed.
void send_refusal(HttpSession* session, const std::string& page) {
  bool tunnel = session_request_method(session) == METHOD_CONNECT;
  // send_page closes the session itself when the socket does not take everything.
  if (send_page(session, HttpStatus::forbidden, tunnel ? std::string_view() : std::string_view(page)))
    close_session(session);
}

}  // namespace qp
