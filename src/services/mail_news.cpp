// POP3 through one local port to several mailbox servers: the proxy greets, answers what a
// client asks before it names itself, learns the user from USER, picks the mailbox, and on the
// server's greeting sends the USER line itself. SMTP and NNTP need nothing here: they relay
// from the accept on.
#include "services/mail_news.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/event_log.h"
#include "core/pools.h"
#include "core/settings.h"
#include "services/line_reader.h"
#include "services/outbound.h"
#include "services/relay.h"
#include "services/relay_engine.h"

namespace qp {

namespace {

// Splits text (zero-terminated, changed in place) at any of `separators`; at most `max` tokens.
int split_tokens(char* text, const char* separators, char** tokens, int max) {
  int count = 0;
  char* p = text;
  while (*p && count < max) {
    p += std::strspn(p, separators);
    if (!*p) break;
    tokens[count++] = p;
    p += std::strcspn(p, separators);
    if (*p) *p++ = 0;
  }
  return count;
}

// Before USER the proxy can do nothing but take it: the capabilities say so, and nothing the
// mailbox server may offer after the login is promised.
constexpr const char CAPABILITIES[] = "+OK Capability list follows\r\nUSER\r\n.\r\n";
constexpr const char UNKNOWN[] = "-ERR Unknown command\r\n";
constexpr const char GOODBYE[] = "+OK Bye\r\n";

}  // namespace

int split_line_tokens(char* text, const char* separators, char** tokens, int max) {
  return split_tokens(text, separators, tokens, max);
}

void send_error_reply(RelayCircuit* c, const char* text) {
  char line[128];
  std::snprintf(line, sizeof line, "500 %s\r\n", text);
  send_text(c->client_socket, line);
}

void pop3_user_line(RelayCircuit* c, const char* data, int length) {
  char line[CONTROL_LINE_BUFFER];
  if (!take_client_line(c, data, length, line)) return;
  c->pop3_user.clear();
  c->mailbox_server.clear();
  char* tokens[2];
  int count = split_tokens(line, " \r\n", tokens, 2);
  const char* verb = count >= 1 ? tokens[0] : "";
  if (strcasecmp(verb, "CAPA") == 0) {
    answer_client(c, CAPABILITIES);
    return;
  }
  if (strcasecmp(verb, "QUIT") == 0) {
    send_text(c->client_socket, GOODBYE);
    close_circuit(c);
    return;
  }
  if (strcasecmp(verb, "USER") != 0) {
    // STLS, AUTH, APOP and the like: the client goes on to USER once told.
    trace_line("command before the login");
    answer_client(c, UNKNOWN);
    return;
  }
  if (count < 2) {
    send_error_reply(c, "Unknown command");
    close_circuit(c);
    return;
  }
  copy_bounded(c->pop3_user.data(), c->pop3_user.size(), tokens[1]);
  clear_pending(c);
  c->pop3_state = 2;
  mailbox_lookup(c);
  outbound_connection(c);
}

void mailbox_lookup(RelayCircuit* c) {
  c->mailbox_port = read_int("pop3", "locport", 110);
  c->mailbox_server.clear();
  char key[32];
  char user[1024];
  for (int n = 0; n < MAX_MAILBOXES; ++n) {
    std::snprintf(key, sizeof key, "gwuser%d", n);
    if (read_text("pop3", key, "", user, sizeof user) == 0) {
      trace_line("pop3 server not found");
      return;
    }
    if (strcasecmp(user, c->pop3_user.data()) == 0) {
      std::snprintf(key, sizeof key, "gwport%d", n);
      c->mailbox_port = read_int("pop3", key, 110);
      std::snprintf(key, sizeof key, "gateway%d", n);
      read_text("pop3", key, "", c->mailbox_server.data(), c->mailbox_server.size());
      trace_line("pop3 server match", c->mailbox_server.data(), static_cast<long>(std::strlen(c->mailbox_server.data())));
      return;
    }
  }
}

void pop3_greeting(RelayCircuit* c) {
  Socket server = c->upstream_socket;
  if (!read_upstream_line(c, "pop3 cmd")) return;
  bool greeted = strncasecmp(c->control_line.data(), "+OK", 3) == 0;
  clear_line(c);
  if (!greeted) {
    close_circuit(c);
    return;
  }
  char line[600];
  std::snprintf(line, sizeof line, "USER %s\r\n", c->pop3_user.data());
  if (!send_text(server, line)) {
    close_circuit(c);
    return;
  }
  trace_line("sending data", line, static_cast<long>(std::strlen(line)));
  c->connect_state = 4;
  clear_pending(c);
  c->pop3_state = 3;
  if (register_service_socket(server, EVENTS_READ_CLOSE) != 0 ||
      register_service_socket(c->client_socket, EVENTS_READ_CLOSE) != 0)
    close_circuit(c);
}

}  // namespace qp
