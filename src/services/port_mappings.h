// Port mappings: plain ones relay as they are; FTP mappings log in for the client on the server
// it names and rewrite PORT and PASV so that every data connection runs through the proxy.
#pragma once
#include "platform/socket.h"

namespace qp {

struct RelayCircuit;

inline constexpr const char FTP_GREETING[] = "220 FTP service ready\r\n";

// FTP mapping state 1: "USER name@host[:port]".
void ftp_user_line(RelayCircuit* circuit, const char* data, int length);
// FTP mapping state 3 or 4: a control line or reply. True when the bytes were consumed (or the
// circuit closed); false when they are to be relayed as they came.
bool ftp_control_line(RelayCircuit* circuit, Socket socket, const char* data, int length);
// Connect state 5: the FTP server's greeting, answered with the client's USER.
void ftp_greeting(RelayCircuit* circuit);
// Make a data circuit; false when the control circuit was closed.
bool port_rewrite(RelayCircuit* control, const char* client_address, int client_port);
bool pasv_rewrite(RelayCircuit* control, const char* server_address, int server_port);
// The auxiliary listener of a data circuit accepted `accepted`.
void ftp_data_completion(RelayCircuit* data, Socket accepted);

// Reply code of the last line in the pending buffer: -1 when more is needed, -2 when the line
// has no digit. `text` gets what follows the code (may be nullptr).
int ftp_reply_code(const RelayCircuit* circuit, const char** text);

}  // namespace qp
