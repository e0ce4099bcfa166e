// The service table's life: reading every service's settings at start-up, opening listeners,
// halting, reopening and moving them. Slots are positional: 0 SMTP, 1 POP3, 2 NNTP, 3 + n
// user-defined service n, then SOCKS, DNS, PNA and SLP.
#include "services/service_config.h"

#include <cstdio>
#include <cstring>

#include "core/connections.h"
#include "core/event_log.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "services/relay_engine.h"
#include "services/service_table.h"
#include "services/slp.h"

namespace qp {

namespace {

enum class Kind { smtp, pop3, nntp, ftp, additional, socks, dns, pna, slp };

struct KindInfo {
  const char* name;      // in start and failure lines
  const char* row_name;  // Connections in use row, nullptr for none
  int row_kind;
  int category;          // of start lines
};

KindInfo info(Kind kind) {
  switch (kind) {
    case Kind::smtp: return {"SMTP", "SMTP", 5, CAT_SMTP};
    case Kind::pop3: return {"POP3", "POP3", 6, CAT_POP3};
    case Kind::nntp: return {"NNTP", "NNTP", 7, CAT_NNTP};
    case Kind::ftp: return {"FTP", "FTP", 2, CAT_FTP};
    case Kind::additional: return {"Additional", "TCP", 8, CAT_USER_SERVICE};
    case Kind::socks: return {"SOCKS", "SOCKS", 3, CAT_SOCKS};
    case Kind::dns: return {"DNS", nullptr, 0, CAT_DNS};
    case Kind::pna: return {"PNA", "PNA", 4, CAT_PNA};
    case Kind::slp: return {"SLP", nullptr, 0, CAT_PNA};
  }
  return {"Additional", "TCP", 8, CAT_USER_SERVICE};
}

Kind kind_of(int slot) {
  if (slot == 0) return Kind::smtp;
  if (slot == 1) return Kind::pop3;
  if (slot == 2) return Kind::nntp;
  const ServiceSlot& s = service_table[slot];
  if (s.socks_flag) return Kind::socks;
  if (s.ftp_flag) return Kind::ftp;
  if (s.dns_flag) return Kind::dns;
  if (s.pna_flag) return Kind::pna;
  if (s.slp_flag) return Kind::slp;
  return Kind::additional;
}

bool class_registered = false;

constexpr int SERVICE_BACKLOG = 128;

void copy_text(std::array<char, 128>& out, const char* text) {
  copy_bounded(out.data(), out.size(), text);
}

void clear_slot(ServiceSlot& s) {
  s.listener = 0;
  s.local_port = 0;
  s.upstream_port = 0;
  s.ftp_flag = s.socks_flag = s.dns_flag = s.pna_flag = 0;
  s.slp_flag = 0;
  s.upstream_host[0] = 0;
}

// The user-defined entry n as the settings hold it.
struct UserEntry {
  bool present = false;  // "gateway%d" exists and is not empty
  bool startable = false;
  char host[1024] = {};
  int local_port = 0, upstream_port = 0, ftp = 0;
};

UserEntry read_user_entry(int n) {
  UserEntry e;
  char key[32];
  std::snprintf(key, sizeof key, "gateway%d", n);
  read_text("services", key, "", e.host, sizeof e.host);
  if (!e.host[0]) return e;
  e.present = true;
  std::snprintf(key, sizeof key, "locport%d", n);
  e.local_port = read_int("services", key, 0);
  std::snprintf(key, sizeof key, "gwport%d", n);
  e.upstream_port = read_int("services", key, 0);
  std::snprintf(key, sizeof key, "use%d", n);
  int use = read_int("services", key, 0);
  std::snprintf(key, sizeof key, "ftp%d", n);
  e.ftp = read_int("services", key, 0);
  e.startable = use == 1 && e.local_port > 0 && e.upstream_port > 0;
  return e;
}

void fill_user_slot(ServiceSlot& s, const UserEntry& e) {
  s.local_port = e.local_port;
  s.upstream_port = e.upstream_port;
  copy_text(s.upstream_host, e.host);
  s.ftp_flag = e.ftp == 1 ? 1 : 0;
}

bool is_special(const ServiceSlot& s) { return s.socks_flag || s.dns_flag || s.pna_flag || s.slp_flag; }

int& flag_of(ServiceSlot& s, SpecialService kind) {
  switch (kind) {
    case SpecialService::socks: return s.socks_flag;
    case SpecialService::dns: return s.dns_flag;
    case SpecialService::pna: break;
  }
  return s.pna_flag;
}

// A permanent circuit for the DNS or SLP socket of `slot`; false when the pool is exhausted.
bool attach_datagram_circuit(int slot, bool dns) {
  RelayCircuit* c = obtain_relay_circuit();
  if (!c) {
    status_list_line(" Out of memory", CAT_ERROR);
    return false;
  }
  c->client_socket = service_table[slot].listener;
  c->listener = service_table[slot].listener;
  if (dns) c->dns_mark = 1; else c->slp_mark = 1;
  return true;
}

// The permanent DNS or SLP circuit of a datagram service socket, or nullptr.
RelayCircuit* datagram_circuit_of(Socket socket) {
  if (socket <= 0) return nullptr;
  RelayCircuit* c = circuit_by_socket(socket);
  return c && (c->dns_mark || c->slp_mark) && c->client_socket == socket ? c : nullptr;
}

bool any_slot_running() {
  for (const ServiceSlot& s : service_table)
    if (s.listener != 0) return true;
  return false;
}

// The Connections row of a halted kind goes only when no other running slot shares it.
void remove_row_unless_shared(int halted_slot, const char* row_name) {
  if (!row_name) return;
  for (int i = 0; i < SERVICE_SLOTS; ++i) {
    if (i == halted_slot || service_table[i].listener == 0) continue;
    const char* other = info(kind_of(i)).row_name;
    if (other && std::strcmp(other, row_name) == 0) return;
  }
  remove_connections_row(row_name);
}

}  // namespace

const char* service_kind_name(int slot) {
  if (slot < 0 || slot >= SERVICE_SLOTS) return "Additional";
  return info(kind_of(slot)).name;
}

Socket open_service_listener(int local_port, int slot, int restarted) {
  if (slot < 0 || slot >= SERVICE_SLOTS) return 0;
  // 1. The service window, created with the first listener.
  if (!service_window || !is_window(service_window)) {
    if (!class_registered) {
      if (!register_class(SERVICE_WINDOW_CLASS, service_window_proc)) return 0;
      class_registered = true;
    }
    service_window = create_window(SERVICE_WINDOW_CLASS, runtime.hidden_main_window, "");
    if (!service_window) {
      unregister_class(SERVICE_WINDOW_CLASS);
      class_registered = false;
      return 0;
    }
  }
  const ServiceSlot& s = service_table[slot];
  const KindInfo k = info(kind_of(slot));
  bool datagram = s.dns_flag || s.slp_flag;
  // 2. The socket.
  Socket sock = datagram ? open_datagram_socket() : open_stream_socket();
  if (sock == INVALID_SOCKET) {
    status_list_line(" Error creating socket", CAT_ERROR);
    return 0;
  }
  // 3. Options. Address reuse gives the Windows rule that a port whose old connections linger
  //    in TIME_WAIT can be bound again; Linux still refuses a second listener on it.
  set_oob_inline(sock, true);
  set_dont_linger(sock);
  if (!datagram) set_reuse_address(sock, true);
  // 4. Bind to the machine address.
  std::uint32_t address = runtime.machine_address[0] ? parse_ipv4(runtime.machine_address.data()) : 0;
  if (address == INADDR_NONE_NET) address = 0;
  if (bind_socket(sock, make_addr(address, static_cast<std::uint16_t>(local_port))) != 0) {
    status_list_linef(CAT_ERROR, " Error - Could not open port %d - %s service suspended", local_port, k.name);
    close_socket(sock);
    return 0;
  }
  // 5. Listen. A backlog of 4 would do on a system that refuses the excess at once; Linux
  //    drops the excess SYNs instead and the client retries after 1, 3, 7 s, so a burst of
  //    more than five clients stalls for seconds. The queue is sized for a burst.
  if (!datagram && listen_socket(sock, SERVICE_BACKLOG) != 0) {
    status_list_linef(CAT_ERROR, " Error - Could not open port %d - %s service suspended", local_port, k.name);
    close_socket(sock);
    status_list_line(" Error - cant listen", CAT_ERROR);
    return 0;
  }
  // 6. Notifications.
  if (register_service_socket(sock, EVENTS_LISTENER) != 0) {
    status_list_linef(CAT_ERROR, " Error - Could not open port %d - %s service suspended", local_port, k.name);
    close_socket(sock);
    status_list_line(" Error - cannot select", CAT_ERROR);
    return 0;
  }
  // 7. Started.
  char line[128];
  std::snprintf(line, sizeof line, " %s service %s on port %d", k.name, restarted == 1 ? "restarted" : "started",
                local_port);
  if (k.row_name) add_connections_row(k.row_name, k.row_kind);
  status_list_line(line, k.category);
  trace_line(line);
  return sock;
}

int start_all_services() {
  // 1. Clear every slot.
  for (ServiceSlot& s : service_table) clear_slot(s);
  // 2. The settings path is computed by the settings layer at first use.
  bool mail_or_user = false;
  char host[1024];
  // 3. SMTP, POP3, NNTP, then the user-defined services up to the first absent entry.
  int i = 0;
  for (; i < SERVICE_SLOTS; ++i) {
    ServiceSlot& s = service_table[i];
    if (i == 0 || i == 2) {
      const char* section = i == 0 ? "smtp" : "nntp";
      int local = read_int(section, "locport", 0);
      int upstream = read_int(section, "gwport", 0);
      read_text(section, "gateway", "", host, 128);
      int use = read_int(section, "use", 0);
      if (use == 1 && local != 0 && upstream != 0 && host[0]) {
        s.local_port = local;
        s.upstream_port = upstream;
        copy_text(s.upstream_host, host);
        s.listener = open_service_listener(local, i, 0);
        mail_or_user = true;
      }
    } else if (i == 1) {
      int local = read_int("pop3", "locport", 0);
      int use = read_int("pop3", "use", 0);
      if (use == 1 && local != 0) {
        s.local_port = local;
        s.upstream_port = 0;
        s.upstream_host[0] = 0;
        s.listener = open_service_listener(local, i, 0);
        mail_or_user = true;
      }
    } else {
      UserEntry e = read_user_entry(i - 3);
      if (!e.present) break;
      if (e.startable) {
        fill_user_slot(s, e);
        s.listener = open_service_listener(e.local_port, i, 0);
        mail_or_user = true;
      }
    }
  }
  // 4. No room left for the four special services.
  if (i >= SERVICE_SLOTS) {
    trace_line("all services started");
    return mail_or_user ? 1 : 0;
  }
  // 5.-8. SOCKS at the slot where the list stopped, DNS, PNA and SLP after it. With 97 to 99
  // user-defined services the later ones have no slot and are not started.
  auto slot_exists = [](int slot, const char* name) {
    if (slot < SERVICE_SLOTS) return true;
    trace_linef("no service slot left for %s", name);
    return false;
  };
  if (read_int("ProxyServices", "usesocks", 1) != 0 && slot_exists(i, "SOCKS")) {
    ServiceSlot& s = service_table[i];
    int port = read_int("ProxyServices", "socksport", 1080);
    s.local_port = s.upstream_port = port;
    s.socks_flag = 1;
    s.listener = open_service_listener(port, i, 0);
  }
  if (read_int("ProxyServices", "usedns", 0) != 0) {
    ++i;
    if (slot_exists(i, "DNS")) {
      ServiceSlot& s = service_table[i];
      s.local_port = read_int("ProxyServices", "dnsint", 53);
      s.upstream_port = read_int("ProxyServices", "dnsext", 53);
      read_text("ProxyServices", "primarydns", DEFAULT_PRIMARY_DNS, host, 128);
      copy_text(s.upstream_host, host);
      s.dns_flag = 1;
      s.listener = open_service_listener(s.local_port, i, 0);
      // The circuit needs the socket; a listener that failed to open gets none.
      if (s.listener != 0 && !attach_datagram_circuit(i, true)) return 0;
    }
  }
  if (read_int("ProxyServices", "usepna", 1) != 0) {
    ++i;
    if (slot_exists(i, "PNA")) {
      ServiceSlot& s = service_table[i];
      s.local_port = read_int("ProxyServices", "pnaport", 1090);
      s.upstream_port = read_int("pna", "outport", 666);
      read_text("ProxyServices", "pnahost", "", host, 128);
      copy_text(s.upstream_host, host);
      s.pna_flag = 1;
      s.listener = open_service_listener(s.local_port, i, 0);
    }
  }
  if (read_int("ProxyServices", "useslp", 0) != 0) {
    ++i;
    if (slot_exists(i, "SLP")) {
      ServiceSlot& s = service_table[i];
      s.local_port = slp_port();
      s.upstream_port = -1;
      s.slp_flag = 1;
      s.listener = open_service_listener(s.local_port, i, 0);
      if (s.listener != 0 && !attach_datagram_circuit(i, false)) return 0;
    }
  }
  trace_line("all services started");
  return mail_or_user ? 1 : 0;
}

int halt_service(int slot) {
  if (slot < 0 || slot >= SERVICE_SLOTS) return 1;
  ServiceSlot& s = service_table[slot];
  if (s.listener != 0) {
    Socket old = s.listener;
    // The permanent circuit of a datagram service, found before its socket number is freed.
    RelayCircuit* datagram = (s.dns_flag || s.slp_flag) ? datagram_circuit_of(old) : nullptr;
    Kind kind = kind_of(slot);
    set_dont_linger(old);
    close_socket(old);
    s.listener = 0;
    const char* name = kind == Kind::smtp ? "SMTP" : kind == Kind::pop3 ? "POP3" : kind == Kind::nntp ? "NNTP"
                       : kind == Kind::socks ? "SOCKS" : kind == Kind::dns ? "DNS" : kind == Kind::ftp ? "FTP"
                       : kind == Kind::pna ? "PNA" : "Additional";
    int category = kind == Kind::slp ? CAT_USER_SERVICE : info(kind).category;
    status_list_linef(category, " %s service halted on port %d", name, s.local_port);
    remove_row_unless_shared(slot, info(kind).row_name);
    // The DNS circuit goes with its socket; so does the SLP circuit, whose client socket would
    // otherwise name a closed descriptor that the system hands out again.
    if (datagram) {
      if (datagram->upstream_socket > 0) {
        trace_linef("closed:%d ->", datagram->upstream_socket.get());
        close_socket(datagram->upstream_socket);
        datagram->upstream_socket = 0;
      }
      datagram->client_socket = 0;
      release_circuit(datagram);
      refresh_connections_panel();
    }
  }
  s.ftp_flag = s.socks_flag = s.dns_flag = s.pna_flag = 0;
  if (!any_slot_running() && service_window) {
    Hwnd w = service_window;
    service_window = 0;
    destroy_window(w);
    unregister_class(SERVICE_WINDOW_CLASS);
    class_registered = false;
  }
  return 1;
}

int reopen_mail_or_news_service(int slot) {
  if (slot < 0 || slot > 2) return 1;
  ServiceSlot& s = service_table[slot];
  if (slot == 1) {
    s.local_port = read_int("pop3", "locport", 0);
    s.upstream_port = 0;
    s.upstream_host[0] = 0;
  } else {
    const char* section = slot == 0 ? "smtp" : "nntp";
    char host[128];
    s.local_port = read_int(section, "locport", 0);
    s.upstream_port = read_int(section, "gwport", 0);
    read_text(section, "gateway", "", host, sizeof host);
    copy_text(s.upstream_host, host);
  }
  // A listener still open would keep the port; it is replaced, not leaked.
  if (s.listener != 0) {
    close_socket(s.listener);
    s.listener = 0;
  }
  s.listener = open_service_listener(s.local_port, slot, 0);
  return 1;
}

int move_service(int slot, int old_port, int new_port) {
  if (old_port == new_port) return 1;
  if (slot < 0 || slot >= SERVICE_SLOTS) return 0;
  ServiceSlot& s = service_table[slot];
  RelayCircuit* datagram = (s.dns_flag || s.slp_flag) ? datagram_circuit_of(s.listener) : nullptr;
  if (s.listener != 0) close_socket(s.listener);
  s.listener = 0;
  Socket sock = open_service_listener(new_port, slot, 1);
  if (sock == 0) {
    if (datagram) {
      datagram->client_socket = 0;
      release_circuit(datagram);
    }
    return 0;
  }
  s.listener = sock;
  s.local_port = new_port;
  // The DNS or SLP circuit follows its service to the new socket. A service that was not
  // running (an earlier move failed and its circuit went with its socket) gets a new one, or
  // it would take no datagram off its socket.
  if (datagram) {
    datagram->client_socket = sock;
    datagram->listener = sock;
  } else if ((s.dns_flag || s.slp_flag) && !attach_datagram_circuit(slot, s.dns_flag != 0)) {
    close_socket(sock);
    s.listener = 0;
    return 0;
  }
  return 1;
}

void halt_user_defined_services() {
  // Nothing blocks on a socket on this platform, so there is no blocking call to cancel. SLP
  // is left running like the other special services: nothing would start it again before the
  // next start of the program.
  for (int i = 3; i < SERVICE_SLOTS; ++i)
    if (!is_special(service_table[i])) halt_service(i);
}

void restart_user_defined_services() {
  // The number of entries first: a running SOCKS, DNS, PNA or SLP service that sits in a slot a
  // user-defined entry needs moves to a free slot after all entries, keeping its socket.
  int entries = 0;
  while (3 + entries < SERVICE_SLOTS && read_user_entry(entries).present) ++entries;
  for (int n = 0; n < entries; ++n) {
    int i = 3 + n;
    ServiceSlot& s = service_table[i];
    UserEntry e = read_user_entry(n);
    if (s.listener != 0 && is_special(s)) {
      int free_slot = -1;
      for (int j = 3 + entries; j < SERVICE_SLOTS && free_slot < 0; ++j)
        if (service_table[j].listener == 0 && !is_special(service_table[j])) free_slot = j;
      if (free_slot < 0) {
        trace_linef("no free service slot for service %d", n);
        if (e.startable)
          status_list_linef(CAT_ERROR, " Error - Could not open port %d - %s service suspended", e.local_port,
                            e.ftp == 1 ? "FTP" : "Additional");
        continue;
      }
      service_table[free_slot] = s;
      trace_linef("service moved from slot %d to slot %d", i, free_slot);
    } else if (s.listener != 0) {
      // Still running (not halted first): closed properly rather than leaked.
      halt_service(i);
    }
    clear_slot(s);
    if (e.startable) {
      fill_user_slot(s, e);
      s.listener = open_service_listener(e.local_port, i, 0);
    }
  }
}

int special_service_slot(SpecialService kind) {
  for (int i = 3; i < SERVICE_SLOTS; ++i)
    if (flag_of(service_table[i], kind)) return i;
  return -1;
}

int start_special_service(SpecialService kind, int local_port, int upstream_port) {
  int slot = -1;
  // A special service whose listener failed keeps its slot: its flag is what halts it later.
  for (int i = 3; i < SERVICE_SLOTS && slot < 0; ++i)
    if (service_table[i].listener == 0 && !is_special(service_table[i])) slot = i;
  if (slot < 0) {
    trace_line("no free service slot");
    return -1;
  }
  ServiceSlot& s = service_table[slot];
  clear_slot(s);
  s.local_port = local_port;
  s.upstream_port = upstream_port;
  flag_of(s, kind) = 1;
  s.listener = open_service_listener(local_port, slot, 0);
  if (kind == SpecialService::dns && s.listener != 0 && !attach_datagram_circuit(slot, true)) return -2;
  return slot;
}

int switch_special_service(SpecialService kind, bool was_on, int old_port, bool on, int port, int upstream) {
  int slot = special_service_slot(kind);
  if (!on) {
    if (was_on && slot >= 0) halt_service(slot);
    return 1;
  }
  if (was_on && slot >= 0 && service_table[slot].listener != 0) return move_service(slot, old_port, port);
  // Off before, or not running (its listener could not be opened, or a move failed): started
  // afresh, since a move to the port it was meant to have would do nothing.
  if (slot >= 0) halt_service(slot);
  return start_special_service(kind, port, upstream) == -2 ? -2 : 1;
}

}  // namespace qp
