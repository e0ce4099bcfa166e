// The three record pools (HTTP sessions, relay circuits, DNS query records), their lookups,
// the distinct-client counts and the one socket-registration routine.
//
// Records are allocated once, zeroed, and recycled first-in first-out through a free list; a
// record is on exactly one of its pool's two lists. Lookups give the first match of a walk of
// the active list from its head, through an index kept beside the lists: the fields looked up
// by socket or handle are Keyed, and assigning one keeps the index current.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/buffers.h"
#include "core/timeouts.h"
#include "platform/socket.h"

namespace qp {

namespace detail {
// Which index a Keyed field belongs to.
enum class KeyField : std::uint8_t {
  session_client, session_server, session_data, session_lookup,
  circuit_socket, circuit_auxiliary, circuit_lookup,
};
void key_changed(void* record, KeyField field, std::intptr_t old_value, std::intptr_t new_value);
}  // namespace detail

// A looked-up field: reads as its value, and an assignment updates the pool's index.
template <class T, detail::KeyField F>
class Keyed {
 public:
  Keyed() = default;
  Keyed(const Keyed&) = delete;
  Keyed& operator=(const Keyed& other) { return *this = other.value_; }
  operator T() const { return value_; }
  T get() const { return value_; }
  Keyed& operator=(T value) {
    if (value != value_) {
      T old = value_;
      value_ = value;
      if (owner_) detail::key_changed(owner_, F, static_cast<std::intptr_t>(old), static_cast<std::intptr_t>(value));
    }
    return *this;
  }
  // Set once when the record is allocated.
  void bind(void* owner) { owner_ = owner; }

 private:
  T value_{};
  void* owner_ = nullptr;
};

inline constexpr std::size_t REQUEST_BUFFER = 32768;
inline constexpr std::size_t PENDING_BUFFER = 32768;
inline constexpr std::size_t HOST_NAME_BUFFER = 514;
inline constexpr std::size_t CAPTURE_PATH_BUFFER = 300;
inline constexpr std::size_t CONTROL_LINE_BUFFER = 1025;  // a line of up to 1,024 bytes and a zero byte
inline constexpr int INVALID_FILE = -1;

// Session kinds (flags).
inline constexpr int SESSION_FETCH = 1;
inline constexpr int SESSION_FTP = 2;
inline constexpr int SESSION_TUNNEL = 4;
// A fetch through the upstream proxy (with SESSION_TUNNEL: a CONNECT that proxy answers).
inline constexpr int SESSION_UPSTREAM = 8;

// Where a request or a reply stands in its message on the connection: the HTTP side's framing
// (http/framing.h) alone reads and writes it.
struct MessageFrame {
  int phase = 0;
  int chunk_phase = 0;
  std::int64_t left = 0;  // body bytes, or bytes of the current chunk, still to come
  int status = 0;         // a reply's status code
  int flags = 0;
  int line_length = 0;    // bytes of `line` in use
  std::array<char, 96> line{};  // the start of a reply head's current line
};

// A session's texts take room only while it is in use and needs them, and its request buffers
// only while an exchange is under way (core/buffers.h): a connection waiting for its next
// request holds neither.
struct HttpSession {
  int in_use = 0;
  Keyed<Socket, detail::KeyField::session_client> client_socket;
  Keyed<Socket, detail::KeyField::session_server> server_socket;
  Keyed<Socket, detail::KeyField::session_data> data_socket;
  int protocol_state = 0;
  int retry_count = 0;
  int reconnect_count = 0;
  int awaiting_reply = 0;
  int skip_next_close = 0;
  int server_closed = 0;
  void* memory_handle = nullptr;
  SockAddr4 client_address;
  std::array<char, 32> client_address_text{};
  OnDemand<REQUEST_BUFFER> request_text;
  OnDemand<REQUEST_BUFFER> saved_request;
  int request_length = 0;
  int body_length = 0;
  OnDemand<1024> host_entry;
  Keyed<LookupHandle, detail::KeyField::session_lookup> lookup_handle;
  std::uint16_t port = 0;
  OnDemand<HOST_NAME_BUFFER> host_name;
  int waiting_for_line = 0;
  int session_kind = 0;
  OnDemand<260> ftp_path;
  OnDemand<260> listing_file;
  OnDemand<260> serve_file;
  OnDemand<256> url_user;
  OnDemand<256> url_password;
  int listing_file_handle = INVALID_FILE;
  int serve_offset = 0;
  int listing_mode = 0;
  int serving_file = 0;
  int serve_size = 0;
  int first_chunk_seen = 0;
  OnDemand<260> cache_path;
  int storing = 0;
  int cache_copy_served = 0;
  int stored_bytes = 0;
  int revalidation_state = 0;
  // The serve file stays open from the start of its sending to the end, so a file replaced
  // meanwhile still goes out whole, as it was.
  int serve_handle = INVALID_FILE;
  // The response being stored goes into a capture file of its own, moved onto the cache path
  // at commit; `capture_length` is the bytes the whole response has (-1 until its header is seen).
  int capture_handle = INVALID_FILE;
  int capture_length = -1;
  OnDemand<CAPTURE_PATH_BUFFER> capture_path;
  int server_blocked = 0;
  int browser_blocked = 0;
  OnDemand<1024> redirect_url;
  // One request at a time on the browser's connection: its method, where it and its reply
  // stand, and whether the browser has closed its sending side.
  int request_method = 0;
  MessageFrame request_frame;
  MessageFrame reply_frame;
  int browser_ended = 0;
  WaitClock wait_clock;  // the wait the session is in (http/session_timeouts.h)
  HttpSession* next = nullptr;
  HttpSession* previous = nullptr;
};

// A circuit's texts and its pending buffer take room only while it is in use and needs them
// (core/buffers.h); the pending buffer only while it holds data.
struct RelayCircuit {
  int in_use = 0;
  Socket listener = 0;
  Keyed<Socket, detail::KeyField::circuit_socket> client_socket;
  Keyed<Socket, detail::KeyField::circuit_socket> upstream_socket;
  Keyed<Socket, detail::KeyField::circuit_auxiliary> auxiliary_listener;
  Keyed<Socket, detail::KeyField::circuit_socket> udp_relay_socket;
  Keyed<Socket, detail::KeyField::circuit_socket> udp_outward_socket;
  int dial_only = 0;
  int lookup_state = 0;
  int datagram_length = 0;
  // A SOCKS datagram's payload while its target's name is looked up: up to the largest
  // datagram, so it grows to the first such payload and keeps its room for the record's reuse.
  std::vector<char> datagram_buffer;
  int resume_operation = 0;
  OnDemand<PENDING_BUFFER> pending_buffer;
  OnDemand<512> upstream_address_text;
  int pending_length = 0;
  void* memory_handle = nullptr;
  OnDemand<256> client_address_text;
  SockAddr4 client_address;
  SockAddr4 peer_address;
  Keyed<LookupHandle, detail::KeyField::circuit_lookup> host_lookup_handle;
  int waiting_for_line = 0;
  int connect_state = 0;
  OnDemand<1024> host_lookup_answer;
  int addresses_tried = 0;   // of the target's lookup answer: how many the connect went to
  OnDemand<512> target_name;
  int pop3_state = 0;
  OnDemand<512> mailbox_server;
  OnDemand<512> pop3_user;
  int mailbox_port = 0;
  int retry_count = 0;
  int ftp_mapping_state = 0;
  int early_data = 0;
  int dns_mark = 0;
  int pna_state = 0;
  int slp_mark = 0;
  OnDemand<512> target_text;
  OnDemand<512> ftp_user;
  int target_port = 0;
  int blocked = 0;
  int blocked_side = 0;      // the peer a blocked circuit waits on (services/half_close.h sides)
  int draining = 0;
  int socks_state = 0;
  OnDemand<256> pna_host;
  std::uint16_t pna_port = 0;
  int tcp_only = 0;
  int udp_port_position = 0;
  SockAddr4 pna_destination;
  Keyed<Socket, detail::KeyField::circuit_socket> pna_server_socket;
  Socket pna_client_socket = 0;
  int sasl_answer_next = 0;  // the server's last block asked for a SASL response (kept out of the trace)
  int ended_sides = 0;       // peers whose end came (services/half_close.h: SIDE_CLIENT, SIDE_UPSTREAM)
  int shut_sides = 0;        // ends passed on: the other socket's sending side shut down
  WaitClock wait_clock;  // the wait the circuit is in (services/circuit_timeouts.h)
  // Tells the circuit a handler held before it pumped from a newer one in the same record
  // (services/relay_engine.h: circuit_generation).
  std::uint64_t generation = 0;
  // A line of a conversation the proxy holds itself (FTP control, POP3 login), kept apart from
  // the pending data (services/line_reader.h).
  OnDemand<CONTROL_LINE_BUFFER> control_line;
  int control_length = 0;
  int line_passing = 0;  // the rest of an FTP command line too long to be rewritten goes on as it comes
  int reply_code = 0;    // a multi-line FTP reply's code while its last line is awaited
  RelayCircuit* next = nullptr;
  RelayCircuit* previous = nullptr;
};

struct DnsQuery {
  int length = 0;
  void* memory_handle = nullptr;
  std::array<char, 512> query{};  // the first 512 bytes: the header and question always fit
  SockAddr4 client_address;
  std::uint32_t time = 0;  // seconds since 1970 when forwarded
  DnsQuery* next = nullptr;
  DnsQuery* previous = nullptr;
};

// Pool operations. obtain gives none (nullptr) when memory runs out.
HttpSession* obtain_session();
void release_session(HttpSession*);
RelayCircuit* obtain_circuit();
void release_circuit(RelayCircuit*);
DnsQuery* obtain_dns_query();
void release_dns_query(DnsQuery*);
// At exit: closes the sockets of the records in use and frees every record of the three pools.
void release_everything();

// Whether a record pointer still names a record (active or free): after release_everything
// at exit none does. For handlers that pumped while holding a record.
bool record_exists(const HttpSession*);
bool record_exists(const RelayCircuit*);

// The active lists' heads, for the subsystems' own walks.
HttpSession* first_session();
RelayCircuit* first_circuit();
// Sizes, for the tests and the Connections in use panel.
std::size_t active_sessions();
std::size_t free_sessions();
std::size_t active_circuits();
std::size_t free_circuits();
std::size_t active_dns_queries();
std::size_t free_dns_queries();

// Lookups: the first match from the head of the active list, or nullptr.
HttpSession* session_by_client_socket(Socket);
HttpSession* session_by_server_socket(Socket);
HttpSession* session_by_data_socket(Socket);
// First the HTTP sessions' lookup handle, then the circuits' host-lookup handle; one of the
// two outputs is set, the other nullptr. False when neither matches.
bool record_by_lookup_handle(LookupHandle, HttpSession** session, RelayCircuit** circuit);
// after nullptr: from the head.
HttpSession* next_waiting_session(HttpSession* after);
// Client, upstream, UDP relay, PNA server or UDP outward socket.
RelayCircuit* circuit_by_socket(Socket);
RelayCircuit* circuit_by_auxiliary_listener(Socket);
RelayCircuit* next_waiting_circuit(RelayCircuit* after);
DnsQuery* next_dns_query(DnsQuery* after);
DnsQuery* first_dns_query_not_newer(std::uint32_t time);

// Distinct client addresses, at most 250 counted.
inline constexpr int MAX_COUNTED_CLIENTS = 250;
int count_distinct_clients();
int count_distinct_web_clients();
// The circuits other than the DNS circuit for which `kind_of` answers `row_kind` (a row kind of
// the Connections in use panel); a circuit it answers -1 for ends the count with 0. The service
// engine knows the kinds (services/service_table.h).
int count_distinct_circuit_clients(int row_kind, int (*kind_of)(const RelayCircuit*));

// Event sets by value.
inline constexpr long EVENTS_LISTENER = 43;   // read, write, accept, close
inline constexpr long EVENTS_CONNECTING = 51; // read, write, connect, close
inline constexpr long EVENTS_READ_ACCEPT_CLOSE = 41;
inline constexpr long EVENTS_READ_CLOSE = 33;
inline constexpr long EVENTS_BLOCKED = 34;    // write, close
inline constexpr long EVENTS_CLOSE = 32;
inline constexpr long EVENTS_NONE = 0;

// Traces "Socket %d FD_READ |..." (or "No events requested") and asks for the notifications.
int register_socket(Socket, Hwnd window, unsigned message, long events);

}  // namespace qp
