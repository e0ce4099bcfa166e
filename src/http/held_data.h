// Held data and file sending: what a full socket did not take waits at the front of the
// session's request text and goes out on the flush messages; local files go out in blocks.
#pragma once
#include "platform/socket.h"

namespace qp {

struct HttpSession;

inline constexpr int FILE_BLOCK = 8000;

// The write events of the four messages (their close events are the listener's).
void browser_flush(Socket client_socket);
void server_flush(Socket server_socket);
void ftp_flush(Socket client_socket);
void file_send(Socket client_socket);

// Keeps the unsent tail of `data` (length bytes, `sent` of them gone) at the front of the
// session's request text with a zero byte after it; returns its length.
int hold_unsent(HttpSession* session, const char* data, int length, int sent);

}  // namespace qp
