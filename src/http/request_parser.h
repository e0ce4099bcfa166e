// Request parsing: collects a browser's request in the session's request text until it is
// complete, decodes percent escapes, splits off the first tokens and recognises the method.
#pragma once
#include <array>
#include <cstddef>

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

inline constexpr std::size_t TOKEN_SLOT = 32768;
// Tokens 2 to 5 of a request: the scheme (or CONNECT's host and port), the host, and two more.
using TokenSlots = std::array<std::array<char, TOKEN_SLOT>, 4>;

// Method id 1 to 4; 0 for a method not in the table (the browser has been sent "Unknown
// command"); -1 while the request is incomplete. `bytes` must have room for one byte after
// `count`, which is set to zero. When `collected` is given it receives the number of bytes of
// the whole request gathered in the request text (0 unless 1 to 4 is returned); it leaves out
// the line end parsing appends after a complete body. page_for_unknown false sends no page
// for an unknown method (the follow-up rewrite parses bytes that already had theirs).
int parse_request(TokenSlots& slots, HttpSession* session, char* bytes, int count, int* collected = nullptr,
                  bool page_for_unknown = true);

// The method id of the request the session is handling, from the first word of its request
// text (as the access checks see it); METHOD_UNKNOWN when it is none of the four.
int session_request_method(const HttpSession* session);

// The value of the Content-Length header of a zero-terminated text, or 0.
long content_length_of(const char* text);

}  // namespace qp
