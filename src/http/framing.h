// Where a request or a reply ends on the browser's connection. A head ends at its first empty
// line (a bare LF ends a line as CR LF does); a body is framed by Content-Length or by its
// chunked coding, and a reply with neither ends at the server's close. A session handles one
// request at a time, so these boundaries keep the bytes of one message from ever being taken
// for the next, whatever they look like.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/pools.h"

namespace qp {

// Phases of a MessageFrame.
inline constexpr int FRAME_NONE = 0;         // nothing in progress (a request's head is collected)
inline constexpr int FRAME_HEAD = 1;         // a reply's head is arriving
inline constexpr int FRAME_LENGTH = 2;       // a body of `left` more bytes
inline constexpr int FRAME_CHUNKED = 3;      // a body in chunked coding
inline constexpr int FRAME_UNTIL_CLOSE = 4;  // a reply body that ends with the connection
inline constexpr int FRAME_DONE = 5;

inline constexpr std::size_t HEAD_NOT_ENDED = static_cast<std::size_t>(-1);

// The empty line that ends a head, found across reads: `state` carries what the bytes before
// told; head_scan_state gives it for a head collected so far. find_head_end returns how many
// bytes of `data` belong to the head (through its empty line), or HEAD_NOT_ENDED.
int head_scan_state(std::string_view collected);
std::size_t find_head_end(int& state, std::string_view data);

// Frames the body of a complete request head: FRAME_LENGTH, FRAME_CHUNKED or FRAME_DONE (no
// body). False when the head cannot be framed safely (Content-Length and Transfer-Encoding
// both, lengths that differ or are not numbers, a last coding other than chunked).
bool frame_request_body(MessageFrame& frame, std::string_view head);
bool request_has_body(const MessageFrame& frame);
// Of `data`, the bytes that belong to the body in progress (all unless it ends inside them);
// the frame reaches FRAME_DONE at the body's end. -1 when chunked coding is broken.
long advance_body(MessageFrame& frame, std::string_view data);

// A reply to a request of method `method` (METHOD_* of http/request_parser.h) is awaited.
void begin_reply(MessageFrame& frame, int method);
// Of `data`, the bytes that belong to the reply: all of them until it is complete. A reply
// whose framing breaks is taken to run to the server's close.
std::size_t advance_reply(MessageFrame& frame, std::string_view data);
// Whether any byte of the reply has arrived.
bool reply_started(const MessageFrame& frame);
// Whether the server's connection can carry a next request once this reply is complete.
bool reply_keeps_connection(const MessageFrame& frame);

// How many of the next bytes of a body may pass without being looked at: the rest of a
// length or of a chunk, any number for a reply that runs to the close; 0 when framing bytes
// (a head line, a chunk size) come next.
std::int64_t unseen_allowance(const MessageFrame& frame);
// `count` bytes (at most the allowance) passed unseen.
void passed_unseen(MessageFrame& frame, std::int64_t count);

}  // namespace qp
