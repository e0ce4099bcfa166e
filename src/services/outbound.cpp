// The outbound connection of a circuit, one step per entry: refresh the slot's upstream from the
// settings, announce, check the line, resolve, connect, and hand over once connected.
#include "services/outbound.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "core/event_log.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "dialup/dialler.h"
#include "dialup/inactivity.h"
#include "services/dns_proxy.h"
#include "services/mail_news.h"
#include "services/pna.h"
#include "services/port_mappings.h"
#include "services/relay.h"
#include "services/relay_engine.h"
#include "services/service_table.h"
#include "services/socks.h"

namespace qp {

namespace {

// Takes a circuit from its accepted client to a connected server, as a state machine:
// outbound_connection does the step that connect_state names and returns, and is entered again for
// the next. State 1 checks the line and starts the lookup, 2 takes the answer, 3 finds the socket
// connected, 5 and 8 read the server's greeting, and 4 means the circuit relays. Circuits of one
// service share its slot in service_table, so each entry that uses the slot refreshes the upstream
// first. Many steps can close the circuit, so their callers return without touching it again.
void set_host(ServiceSlot& s, const char* text) { copy_bounded(s.upstream_host.data(), s.upstream_host.size(), text); }

// Step 3: the slot's upstream as it stands now.
void refresh_upstream(RelayCircuit* c, int slot) {
  ServiceSlot& s = service_table[slot];
  char text[1024];
  if (slot == 0 || slot == 2) {
    const char* section = slot == 0 ? "smtp" : "nntp";
    s.upstream_port = read_int(section, "gwport", 0);
    read_text(section, "gateway", "", text, 128);
    set_host(s, text);
  } else if (slot == 1) {
    // The server is the one mailbox_lookup found for this circuit's user. When no mailbox matched,
    // the name is empty, so the slot's host becomes empty too and outbound_connection closes the
    // circuit instead of connecting.
    trace_line("connecting to remote pop");
    s.upstream_port = c->mailbox_port;
    set_host(s, c->mailbox_server.data());
  } else if (s.pna_flag) {
    s.upstream_port = c->pna_port;
    set_host(s, c->pna_host.data());
  } else if (s.dns_flag) {
    // A setting that reads as empty leaves the slot's earlier port or host in place.
    if (read_text("ProxyServices", "dnsext", "53", text, sizeof text) > 0) s.upstream_port = std::atoi(text);
    if (read_text("ProxyServices", "primarydns", "", text, 128) > 0) set_host(s, text);
  } else {
    // Slots from 3 on are counted from 0 in [services]: slot 5 reads gwport2 and gateway2.
    char key[32];
    std::snprintf(key, sizeof key, "gwport%d", slot - 3);
    if (read_text("services", key, "", text, sizeof text) > 0) s.upstream_port = std::atoi(text);
    if (s.socks_flag || s.ftp_flag) {
      set_host(s, c->target_text.data());
    } else {
      std::snprintf(key, sizeof key, "gateway%d", slot - 3);
      read_text("services", key, "", text, sizeof text);
      set_host(s, text);
    }
  }
}

// The name the circuit connects to: the mailbox server, the named target, or the slot's host.
const char* connect_name(const RelayCircuit* c, const ServiceSlot& s) {
  if (c->pop3_state == 2) return c->mailbox_server[0] ? c->mailbox_server.data() : s.upstream_host.data();
  return c->target_text[0] ? c->target_text.data() : s.upstream_host.data();
}

// A server that is this very service, its own address and port: each connection would make
// the next until the descriptors ran out.
bool is_own_listener(const ServiceSlot& s, std::uint32_t address, int port) {
  SockAddr4 own;
  // The address and the port must both match, so another server on the same machine can still be
  // reached. The socket's name holds its port in network order, hence the conversion.
  return s.listener > 0 && socket_name(s.listener, &own) == 0 && own.address == address &&
         net_to_host16(own.port) == port;
}

void connect_to(RelayCircuit* c, const ServiceSlot& s, std::uint32_t address) {
  std::string dotted = format_ipv4(address);
  copy_bounded(c->upstream_address_text.data(), c->upstream_address_text.size(), dotted.c_str());
  int port;
  // A port the client named wins, but only in the SOCKS and FTP states listed here; a POP3 circuit
  // takes its mailbox's port, and the rest use the slot's.
  if (c->target_port > 0 && (c->socks_state == 2 || c->socks_state == 12 || c->ftp_mapping_state == 2))
    port = c->target_port;
  else if (c->pop3_state == 2)
    port = c->mailbox_port >= 1 ? c->mailbox_port : s.upstream_port;
  else
    port = s.upstream_port;
  // DNS queries leave before a stream socket is opened; dns_forward takes over from here.
  if (c->dns_mark) {
    dns_forward(c, address, port);
    return;
  }
  if (is_own_listener(s, address, port)) {
    trace_linef("%s:%d is this service's own port", dotted.c_str(), port);
    status_list_line(" Error - cannot connect", CAT_ERROR);
    close_circuit(c);
    return;
  }
  Socket sock = open_stream_socket();
  if (sock == INVALID_SOCKET) {
    close_circuit(c);
    return;
  }
  c->upstream_socket = sock;  // from here close_circuit closes it
  set_dont_linger(sock);
  // Registered before the connect starts, so that its outcome arrives as a notification.
  // WSAEWOULDBLOCK below therefore means the connect is under way, not that it failed.
  if (register_service_socket(sock, FD_CONNECT) != 0) {
    close_circuit(c);
    return;
  }
  c->connect_state = 3;
  // The range is tested before the cast, which would otherwise wrap: 70000 would become port 4464.
  // A connect that fails at once closes the circuit here, without trying the name's other
  // addresses.
  if (port < 1 || port > 65535 ||
      (connect_socket(sock, make_addr(address, static_cast<std::uint16_t>(port))) != 0 &&
       last_error() != WSAEWOULDBLOCK)) {
    status_list_line(" Error - cannot connect", CAT_ERROR);
    close_circuit(c);
  }
}

void connected(RelayCircuit* c, const ServiceSlot& s) {
  const char* name = c->pop3_state == 2 && c->mailbox_server[0] ? c->mailbox_server.data()
                     : c->target_text[0]                         ? c->target_text.data()
                                                                 : s.upstream_host.data();
  trace_linef("established connection %s", name);
  // Runs before the sockets are registered for read, because on false it has either closed the
  // circuit or left its own registrations for a blocked request, which the calls below would
  // override.
  if (c->pna_state == 2 && !pna_acknowledgement(c)) return;
  if (register_service_socket(c->upstream_socket, EVENTS_READ_CLOSE) != 0 ||
      register_service_socket(c->client_socket, EVENTS_READ_CLOSE) != 0) {
    close_circuit(c);
    return;
  }
  // SOCKS is tested before target_text, which a SOCKS circuit may have set as well; the last test
  // would send it to state 5 to wait for an FTP greeting.
  if (c->socks_state == SOCKS4_CONNECTING || c->socks_state == SOCKS5_CONNECTING) {
    socks_connected(c);
  } else if (c->pna_state == 2) {
    c->connect_state = 4;
  } else if (c->pop3_state == 2) {
    // The client's USER line is still owed to the server: state 8 waits for the greeting, and
    // pop3_greeting then sends it.
    c->connect_state = 8;
    clear_pending(c);
  } else if (c->target_text[0]) {
    c->connect_state = 5;
    clear_pending(c);
  } else {
    c->connect_state = 4;
  }
}

}  // namespace

bool connect_to_next_address(RelayCircuit* c) {
  // Only a connect to a looked-up name has other addresses; a dotted target has one.
  if (c->addresses_tried < 1 || c->connect_state != 3) return false;
  // The count of addresses tried is also the index of the next one: after the first connect, to
  // index 0, it is 1.
  std::uint32_t address = host_entry_address(c->host_lookup_answer.data(), c->addresses_tried);
  int slot = slot_of_listener(c->listener);
  // Decided before anything is changed, so on false the circuit still has its failed socket and
  // the caller must deal with it.
  if (address == INADDR_NONE_NET || slot < 0) return false;
  ++c->addresses_tried;
  trace_linef("trying the next address of %s: %s", c->target_name.data(), format_ipv4(address).c_str());
  close_socket(c->upstream_socket);
  // Cleared because connect_to may close the circuit before it has a new socket, and the old
  // handle must not be closed twice.
  c->upstream_socket = 0;
  connect_to(c, service_table[slot], address);
  return true;
}

bool is_local_name(const char* name) {
  return strcasecmp(name, "127.0.0.1") == 0 || strcasecmp(name, "localhost") == 0 ||
         (runtime.machine_name[0] && strcasecmp(name, runtime.machine_name.data()) == 0) ||
         (runtime.machine_address[0] && strcasecmp(name, runtime.machine_address.data()) == 0);
}

void outbound_connection(RelayCircuit* c) {
  if (!c || !c->in_use) return;
  int slot = -1;
  // A dial_only circuit has no slot to use: it goes straight to the line check and ends there.
  if (!c->dial_only) {
    // 2.-3.
    slot = slot_of_listener(c->listener);
    if (slot < 0) return;
    ServiceSlot& s = service_table[slot];
    refresh_upstream(c, slot);
    // 4.
    const char* problem = nullptr;
    // PNA, SOCKS and FTP circuits are excused from the port test because their port can come from
    // the client; connect_to still refuses one outside 1 to 65535.
    if (s.upstream_port == 0 && !s.pna_flag && !s.socks_flag && !s.ftp_flag) problem = " Error no external port set...";
    else if (!s.upstream_host[0]) problem = " Error no external host set...";
    if (problem) {
      status_list_line(problem, CAT_ERROR);
      // A DNS failure costs only the query; other circuits are closed.
      if (c->dns_mark) dns_drop_query(c);
      else close_circuit(c);
      return;
    }
    switch (c->connect_state) {
      case 1:
        if (c->dns_mark) status_list_linef(CAT_DNS, " DNS connecting to %s", s.upstream_host.data());
        else if (c->socks_state == 0) status_list_linef(CAT_USER_SERVICE, " Connecting to %s", s.upstream_host.data());
        else status_list_linef(CAT_SOCKS, " SOCKS connecting to %s", s.upstream_host.data());
        break;  // on to the line check
      case 2: {
        c->host_lookup_handle = 0;
        std::uint32_t address = host_entry_address(c->host_lookup_answer.data(), 0);
        if (address == INADDR_NONE_NET) {
          close_circuit(c);
          return;
        }
        // Makes index 1 the next choice for connect_to_next_address if this connect fails.
        c->addresses_tried = 1;
        connect_to(c, s, address);
        return;
      }
      case 3:
        connected(c, s);
        return;
      case 5:
        ftp_greeting(c);
        return;
      case 8:
        pop3_greeting(c);
        return;
      case 9:
        // Enters at the lookup, past the line check, so no dial is started from this state.
        goto lookup;
      default:
        return;
    }
  }
  {
    // 5. The line check.
    const char* name = c->dial_only ? c->target_text.data() : connect_name(c, service_table[slot]);
    c->waiting_for_line = 0;
    if (!is_local_name(name)) {
      int line = bring_line_up();
      if (line == DIAL_IN_PROGRESS) {
        trace_line("dialup busy");
        // connect_state is left as it was, so the next entry repeats this step and asks for the
        // line again.
        c->waiting_for_line = 1;
        return;
      }
      if (line != LINE_UP) {
        status_list_line(" Could not establish connection", CAT_ERROR);
        trace_line("dialup failed");
        // The DNS client's socket is registered for read again, so a later query can still come in
        // and try the line.
        if (c->dns_mark) register_service_socket(c->client_socket, FD_READ);
        else close_circuit(c);
        return;
      }
      trace_line("dialup OK");
      arm_inactivity_countdown();
    }
    c->retry_count = 0;
    if (c->dial_only) return;
  }
lookup : {
  // 6. Name and lookup.
  const ServiceSlot& s = service_table[slot];
  const char* name = connect_name(c, s);
  // The circuit keeps its own copy because the slot's host may be rewritten for another circuit
  // while the lookup runs.
  copy_bounded(c->target_name.data(), c->target_name.size(), name);
  std::uint32_t address = parse_ipv4(c->target_name.data());
  // A dotted address needs no lookup and goes to the connect within the same entry, passing over
  // state 2.
  if (address != INADDR_NONE_NET) {
    connect_to(c, s, address);
    return;
  }
  c->connect_state = 2;
  // The answer is written into the circuit's own buffer after this call returns, so the circuit
  // must stay in place until then. A handle of 0 means the lookup did not start.
  LookupHandle handle = async_get_host_by_name(service_window, MSG_SERVICE_LOOKUP, c->target_name.data(),
                                               c->host_lookup_answer.data(),
                                               static_cast<int>(c->host_lookup_answer.size()));
  if (handle == 0) {
    close_circuit(c);
    return;
  }
  c->host_lookup_handle = handle;
}
}

}  // namespace qp
