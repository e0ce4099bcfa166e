// What the FTP gateway's two halves share: the states of a session, its limits, the
// bookkeeping kept beside the session record, and the steps both call. The control
// connection's steps are in ftp_gateway.cpp, the data connection's in ftp_transfer.cpp.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "content/ftp_reply.h"
#include "http/status_codes.h"
#include "platform/socket.h"

namespace qp {

struct HttpSession;

// The session's protocol state while it is an FTP session.
inline constexpr int FTP_START = 0;
inline constexpr int FTP_RESOLVING = 1;
inline constexpr int FTP_CONNECTING = 2;
inline constexpr int FTP_GREETING = 3;
inline constexpr int FTP_USER_SENT = 4;
inline constexpr int FTP_PASS_SENT = 5;
inline constexpr int FTP_ACTIVE_TYPE_SENT = 6;
inline constexpr int FTP_DATA_ASKED = 7;      // PASV (passive) or PORT (active) sent
inline constexpr int FTP_TRANSFER_ASKED = 8;  // RETR or LIST sent
inline constexpr int FTP_TRANSFERRING = 9;
inline constexpr int FTP_PASSIVE_TYPE_SENT = 10;
inline constexpr int FTP_DATA_CONNECTING = 11;  // passive: the data connection's connect runs
inline constexpr int FTP_SIZE_SENT = 12;
inline constexpr int FTP_SERVING_PAGE = 13;     // the listing page is on its way; FTP is over
inline constexpr int FTP_FOLDER_CHECK = 14;     // CWD sent: is an empty listing a folder at all

// One receive from either connection.
inline constexpr int FTP_READ = 32767;
// A reply that has not ended within this many bytes is refused (no server needs that much).
inline constexpr std::size_t FTP_REPLY_LIMIT = 32767;
// A listing beyond this size is refused rather than filling the disk.
inline constexpr std::int64_t FTP_LISTING_LIMIT = std::int64_t{64} << 20;
// Blocks relayed per notification of the data connection: bulk transfers save rounds through
// the queue, and one session cannot starve the others.
inline constexpr int FTP_BLOCKS_PER_NOTIFICATION = 8;
// A session that sees nothing from its server (and whose browser takes nothing) for [timeouts]
// server (core/timeouts.h) is ended, so a server that never answers cannot hold it for ever.
inline constexpr unsigned FTP_WATCH_PERIOD_MS = 1000;

// Kept beside each FTP session's record; fresh at every start.
struct FtpProgress {
  bool passive = true;        // the data-connection style, chosen at the start for the session
  std::string reply;          // control-connection bytes not yet taken as a reply
  SockAddr4 server;           // the control connection's peer: where data may come from or go to
  std::int64_t size = -1;     // the file's size, when the server gave it
  std::int64_t delivered = 0; // bytes of the transfer passed on
  bool header_sent = false;   // the browser has the status line (no error page can follow)
  bool data_listening = false; // active: the data socket is still the listening one
  bool data_ended = false;    // the data connection closed after the transfer was asked for
  int final_code = 0;         // the reply that ended the transfer; 0 until it came
  std::string refusal;        // the reply that turned RETR into a listing
  std::uint32_t last_activity = 0;
};

// The session's entry, made at its first use.
FtpProgress& ftp_progress(HttpSession* session);

// ---- shared steps (ftp_gateway.cpp) ----

// Sends a command on the control connection with its trace, moves to `next_state` and
// re-registers the server socket for read and close. False when the session was closed.
bool send_ftp_command(HttpSession* s, const std::string& command, int next_state, const char* trace = nullptr);
// Ends the session with an error: the page when the browser has no status line yet, otherwise
// a reset, so that the browser can tell the file is not whole.
void ftp_fail(HttpSession* s, HttpStatus status, const char* text);
// Ends the session with the error page of a server's reply (its text escaped).
void ftp_fail_with_reply(HttpSession* s, int code, std::string_view reply);
// Reads what the control connection has into the progress's reply text, tracing it under
// `trace`: 1 bytes came, 0 the connection has nothing now, -1 the session was closed.
int read_control(HttpSession* s, const char* trace);

// ---- the data connection (ftp_transfer.cpp) ----

// Passive: the 227 reply's port at the control connection's address; state 11.
void open_passive_data(HttpSession* s, std::string_view reply_text);
// Active: a listening socket and PORT for it; state 7.
void open_active_data(HttpSession* s);
// Closes the data socket (or the listening one) for a second try (trace "Closing socket %d").
void close_data_socket(HttpSession* s);
// RETR or, in listing mode, TYPE A and LIST; state 8.
void ask_for_transfer(HttpSession* s);
// State 9: moves what the data connection has, then looks at the control connection.
void transfer_step(HttpSession* s);
// The control connection's replies during the transfer (150 was seen): 2xx ends it well.
void transfer_reply(HttpSession* s, int code, std::string_view reply);
// Ends the request once the data has ended, the final reply came and nothing is held.
void finish_when_complete(HttpSession* s);
// The listing is complete: its page goes out, and the FTP connections are closed.
void serve_listing_page(HttpSession* s);

}  // namespace qp
