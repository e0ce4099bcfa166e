// Reading what an FTP server says on its control connection, as a client does: whole replies
// (multi-line ones complete only at their final line), the data address of a 227 reply, the
// size of a 213 or 150 reply, and the argument of PORT. The FTP gateway reads its server with
// these; the FTP mapping reads the PASV reply it rewrites with read_pasv_numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qp {

inline constexpr int FTP_REPLY_INCOMPLETE = -1;  // the reply's final line has not arrived
inline constexpr int FTP_NOT_A_REPLY = 0;        // a whole line that carries no code

struct FtpReply {
  int code = FTP_REPLY_INCOMPLETE;
  // The bytes the reply takes at the front of the buffer, its last line end included (0 while
  // incomplete): what follows is the next reply.
  std::size_t length = 0;
  // The first line after the code and the blanks behind it, without its line end.
  std::string_view text;
};

// The first reply in `buffer`. A line ends at LF, with or without a CR before it. The reply's
// first line is its code, three digits (anything before the first digit is skipped), then a
// blank or the line's end; a "-" after the code opens a multi-line reply, which ends with the
// first later line that begins with the same code and a blank. Lines inside it are text and
// never taken for a code.
FtpReply read_ftp_reply(std::string_view buffer);

// Whether the buffer ends with a line end (the gateway's trace says so).
bool ends_with_line_end(std::string_view buffer);

// The six numbers of a 227 reply's text, "h1,h2,h3,h4,p1,p2" from its first digit on: false
// unless there are six decimal numbers of 0 to 255 separated by commas, the first not signed,
// and the port is not 0. The address comes out in network order, the port in host order.
bool read_pasv_numbers(std::string_view text, std::uint32_t* address, std::uint16_t* port);

// The size in a 213 reply's text ("213 1234") or a 150 reply's text ("... (1234 bytes)");
// -1 when it names none.
std::int64_t read_size_reply(int code, std::string_view text);

// "h1,h2,h3,h4,p1,p2" for PORT: a network-order address and a host-order port.
std::string port_argument(std::uint32_t address, std::uint16_t port);

}  // namespace qp
