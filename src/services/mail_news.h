// Mail and news forwarding: SMTP and NNTP relay as they are; POP3 picks the mailbox server
// from the client's USER command.
#pragma once

namespace qp {

struct RelayCircuit;

inline constexpr const char POP3_GREETING[] = "+OK POP3 server ready\r\n";
inline constexpr int MAX_MAILBOXES = 1024;

// POP3 state 1: a piece of a line before the login. USER with a name picks the mailbox; CAPA,
// QUIT and other commands are answered, so that clients that ask first go on to USER.
void pop3_user_line(RelayCircuit* circuit, const char* data, int length);
// Fills the mailbox server and port from the POP3 user.
void mailbox_lookup(RelayCircuit* circuit);
// Connect state 8: the mailbox server's greeting, answered with the client's USER.
void pop3_greeting(RelayCircuit* circuit);
// "500 <text>\r\n" on the client socket.
void send_error_reply(RelayCircuit* circuit, const char* text);

// Splits zero-terminated text in place at any of `separators`; at most `max` tokens.
int split_line_tokens(char* text, const char* separators, char** tokens, int max);

}  // namespace qp
