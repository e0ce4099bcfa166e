// Port mappings: plain ones relay as they are; FTP mappings log in for the client on the server
// it names and rewrite the commands and replies that carry addresses (PORT, EPRT, PASV, EPSV)
// so that every data connection runs through the proxy.
#pragma once
#include "platform/socket.h"

namespace qp {

struct RelayCircuit;

inline constexpr const char FTP_GREETING[] = "220 FTP service ready\r\n";

// FTP mapping states: 1 to 6 as the control and data circuits go; 7 waits for the reply to an
// EPSV as 4 does for PASV.
inline constexpr int FTP_AWAITING_USER = 1;
inline constexpr int FTP_LOGGING_IN = 2;
inline constexpr int FTP_RELAYING = 3;
inline constexpr int FTP_AWAITING_PASV = 4;
inline constexpr int FTP_DATA_ACTIVE = 5;
inline constexpr int FTP_DATA_PASSIVE = 6;
inline constexpr int FTP_AWAITING_EPSV = 7;

// A control circuit that relays (states 3, 4 and 7), and one that waits for the reply to a PASV
// or EPSV (4 and 7): then only the server is read.
bool ftp_control_relaying(const RelayCircuit*);
bool ftp_awaits_reply(const RelayCircuit*);

// State 1: a piece of a line before the login. "USER name@host[:port]" logs in there; QUIT ends;
// other commands are answered, so that clients that ask first go on to USER.
void ftp_user_line(RelayCircuit* circuit, const char* data, int length);
// States 3, 4 and 7: a piece of a line from the client, or of the awaited reply from the server.
void ftp_control_line(RelayCircuit* circuit, Socket socket, const char* data, int length);
// Connect state 5: a line of the FTP server's greeting; its end is answered with the client's USER.
void ftp_greeting(RelayCircuit* circuit);
// Make a data circuit; false when the control circuit was closed. `extended`: the EPRT or EPSV
// form of the line sent on.
bool port_rewrite(RelayCircuit* control, const char* client_address, int client_port, bool extended);
bool pasv_rewrite(RelayCircuit* control, const char* server_address, int server_port, bool extended);
// The auxiliary listener of a data circuit accepted `accepted` from `peer`.
void ftp_data_completion(RelayCircuit* data, Socket accepted, const SockAddr4& peer);

// A server's reply one line at a time. The first line gives the code; "ddd-" opens a multi-line
// reply, which ends at a line that starts with the same code and a space. The code when `line`
// ends the reply (`text`, which may be nullptr, gets what follows the code), -1 when more lines
// follow, -2 when a first line has no code.
int ftp_reply_line(RelayCircuit* circuit, const char* line, int length, const char** text);

}  // namespace qp
