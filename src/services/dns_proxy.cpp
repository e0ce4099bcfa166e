// The DNS proxy: a query, the forwarding (from the outbound connection) and an answer, in the
// order a query meets them. The DNS socket's notifications are off from a query's arrival to
// the end of its handling, so queries are handled one at a time; every path reads again.
//
// Answers are taken only from the configured servers' addresses at the "dnsext" port, and are
// matched to a query by identifier and question alone.
#include "services/dns_proxy.h"

#include <cstdlib>
#include <cstring>

#include "core/event_log.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "services/datagram.h"
#include "services/dns_message.h"
#include "services/outbound.h"
#include "services/relay.h"
#include "services/relay_engine.h"
#include "services/service_config.h"

namespace qp {

namespace {

std::uint32_t now_seconds() { return static_cast<std::uint32_t>(wall_time()); }

// Both sockets read again (for read only, as the forwarding leaves them).
void read_again(RelayCircuit* c) {
  if (c->upstream_socket > 0) register_service_socket(c->upstream_socket, FD_READ);
  register_service_socket(c->client_socket, FD_READ);
}

void purge_old_queries() {
  std::uint32_t cutoff = now_seconds() - DNS_QUERY_LIFETIME_S;
  // Records go on the list as they are forwarded, so the old ones lead it.
  while (DnsQuery* q = next_dns_query(nullptr)) {
    if (q->time > cutoff) break;
    release_dns_query(q);
  }
}

std::uint32_t server_address(const char* key, const char* fallback) {
  char text[128];
  read_text("ProxyServices", key, fallback, text, sizeof text);
  return text[0] ? parse_ipv4(text) : INADDR_NONE_NET;
}

int server_port() {
  char text[32];
  read_text("ProxyServices", "dnsext", "53", text, sizeof text);
  return std::atoi(text);
}

void own_name_answer(RelayCircuit* c, const unsigned char* query, int length) {
  unsigned char answer[DNS_OWN_ANSWER_LIMIT];
  std::uint32_t address = parse_ipv4(runtime.machine_address.data());
  int n = build_own_name_answer(query, length, address == INADDR_NONE_NET ? 0 : address, answer, sizeof answer);
  if (n > 0) send_to_socket(c->client_socket, answer, n, c->peer_address);
  read_again(c);
}

void query(RelayCircuit* c) {
  Socket dns = c->client_socket;
  register_service_socket(dns, EVENTS_NONE);
  register_service_socket(dns, EVENTS_CLOSE);
  SockAddr4 from;
  int n = receive_datagram(dns, &from);
  if (n < 0) {
    read_again(c);
    return;
  }
  c->peer_address = from;
  trace_linef("read out dgram %s:%d", format_ipv4(from.address).c_str(), net_to_host16(from.port));
  if (n == 0) {
    trace_line("read error");
    read_again(c);
    return;
  }
  const unsigned char* bytes = datagram_receive_buffer();
  // 1. The query waits in the pending buffer until it is forwarded; a datagram it cannot hold
  //    is no query a name server would take.
  clear_pending(c);
  if (!append_pending(c, reinterpret_cast<const char*>(bytes), n)) {
    trace_line("error dns query too long, dropped");
    read_again(c);
    return;
  }
  c->connect_state = 1;
  // 2.
  purge_old_queries();
  // 3. The own name.
  if (n > DNS_HEADER_LENGTH) {
    DnsQuestion q;
    char name[DNS_NAME_TEXT_SIZE];
    read_dns_question(bytes, n, &q, name, sizeof name);
    status_list_linef(CAT_DNS, " DNS enquiry for %s", name);
    trace_linef(" DNS enquiry for %s", name);
    if (is_own_name(name)) {
      clear_pending(c);
      own_name_answer(c, bytes, n);
      return;
    }
  }
  // 4. "usedns" as it is now.
  if (read_int("ProxyServices", "usedns", 0) == 0) {
    clear_pending(c);
    read_again(c);
    trace_line(" DNS request denied");
    status_list_line(" DNS request refused", CAT_ERROR);
    return;
  }
  // 5. Remembered (the first bytes: they hold the identifier and the question), then forwarded.
  if (DnsQuery* record = obtain_dns_query()) {
    record->time = now_seconds();
    record->length = n < static_cast<int>(record->query.size()) ? n : static_cast<int>(record->query.size());
    std::memcpy(record->query.data(), bytes, static_cast<std::size_t>(record->length));
    record->client_address = c->peer_address;
  }
  outbound_connection(c);
}

// A query record the answer answers, the oldest first.
DnsQuery* find_query_for_answer(const unsigned char* answer, int length) {
  for (DnsQuery* q = next_dns_query(nullptr); q; q = next_dns_query(q))
    if (dns_answer_matches(reinterpret_cast<const unsigned char*>(q->query.data()), q->length, answer, length))
      return q;
  return nullptr;
}

bool from_a_server(const SockAddr4& from) {
  if (net_to_host16(from.port) != server_port()) return false;
  return from.address == server_address("primarydns", DEFAULT_PRIMARY_DNS) ||
         from.address == server_address("secondarydns", DEFAULT_SECONDARY_DNS);
}

void answer(RelayCircuit* c) {
  register_service_socket(c->client_socket, EVENTS_NONE);
  register_service_socket(c->upstream_socket, EVENTS_CLOSE);
  SockAddr4 from;
  int n = receive_datagram(c->upstream_socket, &from);
  if (n >= 0) trace_linef("read in dgram %s:%d", format_ipv4(from.address).c_str(), net_to_host16(from.port));
  if (n > 0 && !from_a_server(from)) {
    trace_line("error dns answer not from a server, dropped");
  } else if (n > 0) {
    const unsigned char* bytes = datagram_receive_buffer();
    if (DnsQuery* q = find_query_for_answer(bytes, n)) {
      trace_line("got dns record");
      SockAddr4 client = q->client_address;
      release_dns_query(q);
      int sent = send_to_socket(c->client_socket, bytes, n, client);
      trace_linef("wrote %d:%d ret %d ip %s:%d", n, c->client_socket.get(), sent, format_ipv4(client.address).c_str(),
                  net_to_host16(client.port));
    }
  }
  read_again(c);
}

}  // namespace

void dns_readable(RelayCircuit* c, Socket socket) {
  if (socket == c->client_socket) query(c);
  else if (socket == c->upstream_socket) answer(c);
}

void dns_forward(RelayCircuit* c, std::uint32_t address, int port) {
  // 1.
  if (c->upstream_socket <= 0) {
    Socket out = open_outward_datagram_socket();
    if (out == INVALID_SOCKET) {
      dns_drop_query(c);
      return;
    }
    c->upstream_socket = out;
    if (!pump_keeping(c)) return;
  }
  // 2.-3.
  SockAddr4 primary = make_addr(address, static_cast<std::uint16_t>(port));
  int sent = send_to_socket(c->upstream_socket, c->pending_buffer.data(), c->pending_length, primary);
  trace_linef("wrote %d:%d ip %s:%d", sent, c->upstream_socket.get(), format_ipv4(address).c_str(), port);
  std::uint32_t secondary = server_address("secondarydns", DEFAULT_SECONDARY_DNS);
  if (secondary != INADDR_NONE_NET) {
    sent = send_to_socket(c->upstream_socket, c->pending_buffer.data(), c->pending_length,
                          make_addr(secondary, static_cast<std::uint16_t>(port)));
    trace_linef("wrote %d:%d ip %s:%d", sent, c->upstream_socket.get(), format_ipv4(secondary).c_str(), port);
  }
  // 4.
  clear_pending(c);
  read_again(c);
}

void dns_drop_query(RelayCircuit* c) {
  c->waiting_for_line = 0;
  clear_pending(c);
  read_again(c);
}

}  // namespace qp
