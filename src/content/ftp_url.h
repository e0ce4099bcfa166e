// The parts of an ftp:// request URL the gateway works with, read from the request text as the
// browser sent it (the parser's tokens are decoded and cut at "/", which would break a
// password holding an escaped "/" or "@"), and the escapes that names go through on their
// way between URLs, FTP commands and the listing page.
#pragma once
#include <string>
#include <string_view>

namespace qp {

inline constexpr int FTP_DEFAULT_PORT = 21;

struct FtpUrl {
  bool has_user = false;
  std::string user;      // escapes decoded
  std::string password;  // escapes decoded
  std::string host;      // as written, without login and port
  int port = FTP_DEFAULT_PORT;
  std::string path;      // as received, escapes kept; "/" when the URL has none
};

// Reads the URL of the request line: "ftp://[user[:password]@]host[:port][/path]". The login is
// what stands before the authority's last "@". False when the URL cannot go to an FTP server:
// no host, a port that is not 1 to 65535, or a login or path whose escapes decode to a line
// end or a zero byte (it would end the FTP command and start another).
bool read_ftp_url(std::string_view request_text, FtpUrl* url);

// "%" and two hexadecimal digits become their byte; a "%" not followed by two stays as it is.
std::string percent_decode(std::string_view text);
// Every byte but letters, digits, "-._~" and "/" as "%XX": a name as a link's path.
std::string percent_encode_path(std::string_view text);
// "&", "<", ">", '"' and "'" as character references: text as page text or attribute value.
std::string html_escape(std::string_view text);
// Whether the text holds CR, LF or a zero byte.
bool has_command_breaks(std::string_view text);

}  // namespace qp
