// Request parsing: collects a browser's request head in the session's request text until its
// empty line, checks its request line, decodes percent escapes, splits off the first tokens
// and recognises the method. The body is not part of the head: it is framed (http/framing.h)
// and passed on as it comes.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/pools.h"

namespace qp {

struct HttpSession;

// Method ids.
inline constexpr int METHOD_UNKNOWN = 0;
inline constexpr int METHOD_GET = 1;
inline constexpr int METHOD_POST = 2;
inline constexpr int METHOD_HEAD = 3;
inline constexpr int METHOD_CONNECT = 4;
inline constexpr int REQUEST_INCOMPLETE = -1;
inline constexpr int REQUEST_BAD = -2;

inline constexpr std::size_t TOKEN_SLOT = 32768;
// Tokens 2 to 5 of a request: the scheme (or CONNECT's host and port), the host, and two more.
using TokenSlots = std::array<std::array<char, TOKEN_SLOT>, 4>;

// Appends `count` bytes (none past the head's end) to the session's request text. The head's
// length once its empty line has come (the request length is then 0); 0 while it has not;
// -1 when the head does not fit in the request text (the browser has the "Stack overflow"
// page and the session is closed).
int collect_request(HttpSession* session, const char* bytes, int count);
// Whether the first line of what has been collected is complete.
bool request_line_collected(const HttpSession* session);

// What the first line of the request text says: METHOD_GET to METHOD_CONNECT for a request a
// proxy can take (the absolute form with a scheme, or CONNECT's host:port, each with a port of
// 1 to 65,535 if one is written, and an HTTP version); METHOD_UNKNOWN when its first word is
// a name but none of the four; REQUEST_BAD for anything else (an origin-form request, control
// bytes, garbage).
int request_line_verdict(const HttpSession* session);

// The tokens and method of the complete head in the request text: method id 1 to 4, or 0.
int parse_request(TokenSlots& slots, const HttpSession* session);

// The method id of the request the session is handling, from the first word of its request
// text (as the access checks see it); METHOD_UNKNOWN when it is none of the four.
int session_request_method(const HttpSession* session);

// A URL's authority ("user:password@host:port", up to the path) split into the host and the
// port, `default_port` when none is written. False when the port is not a number of 1 to
// 65,535.
bool split_authority(std::string_view authority, std::string& host, int& port, int default_port);
// The host and port of an authority as written, without a user name and password (what
// comes before the last "@") and cut at "?" or "#".
std::string authority_of(std::string_view token);

}  // namespace qp
