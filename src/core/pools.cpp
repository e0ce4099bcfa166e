// The record pools, their index, the distinct-client counts and socket registration.
//
// Each record lives in a block of its own: a small header, then the record. The header says
// whether the record is on its active list and, if so, when it got there (its activation
// sequence). Active lists only grow at the tail, so sequence order is list order, and "the
// first match walking from the head" is "the match with the lowest sequence". The index maps
// each looked-up value to the active records holding it; a lookup takes the lowest sequence
// among them. Values <= 0 (no socket, no handle) are not indexed: their lookups walk.
#include "core/pools.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>

#include "core/buffers.h"
#include "core/event_log.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "platform/window.h"

namespace qp {

namespace {

struct Chunk;

struct alignas(std::max_align_t) Header {
  std::uint64_t sequence = 0;  // activation order; kept after release (see continue_after)
  Chunk* chunk = nullptr;
  bool active = false;
};
constexpr std::size_t HEADER_SIZE = sizeof(Header);

Header* header_of(const void* record) {
  return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(record)) - HEADER_SIZE);
}

// A record came from a pool when its memory handle is the block just in front of it. Checking
// this reads only the record itself, so a stray pointer is refused without touching memory
// outside it.
template <class R>
bool from_pool(const R* record) {
  return record->memory_handle != nullptr &&
         static_cast<const char*>(record->memory_handle) + HEADER_SIZE == reinterpret_cast<const char*>(record);
}

template <class R>
struct List {
  R* head = nullptr;
  R* tail = nullptr;
  std::size_t size = 0;

  void append(R* r) {
    r->next = nullptr;
    r->previous = tail;
    if (tail) tail->next = r; else head = r;
    tail = r;
    ++size;
  }
  void unlink(R* r) {
    if (r->previous) r->previous->next = r->next; else head = r->next;
    if (r->next) r->next->previous = r->previous; else tail = r->previous;
    r->next = r->previous = nullptr;
    --size;
  }
};

// Records live in chunks of their pool's own, one slot (header and record) after another, and
// are never freed while the program runs. Records made at a peak so sit side by side rather
// than between the blocks that come and go with their use (core/buffers.h), and whether a
// pointer names a record is answered from the chunks' address ranges, with nothing kept per
// record.
//
// After a peak the chunks come back: one none of whose records was taken for a whole trim
// period, and none in use, is dropped (drop_idle_chunks). Its records leave the free list and
// its pages go back to the system; they read as zeros from then on, so a stale pointer into one
// finds no record in use, and a record_exists that says no. The pool makes its slots again when
// it needs them.
struct Chunk {
  char* base = nullptr;
  std::size_t used = 0;    // slots made, from the first; 0 once dropped
  std::size_t active = 0;  // records in use
  bool taken = false;      // a record of it was taken since the last trim
};

constexpr std::size_t CHUNK_BYTES = 64 * 1024;
constexpr std::size_t PAGE = 4096;

template <class R>
struct Chunks {
  static constexpr std::size_t SLOT =
      (HEADER_SIZE + sizeof(R) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
  static constexpr std::size_t PER_CHUNK = CHUNK_BYTES / SLOT > 0 ? CHUNK_BYTES / SLOT : 1;
  static constexpr std::size_t BYTES = (PER_CHUNK * SLOT + PAGE - 1) / PAGE * PAGE;
  std::vector<std::unique_ptr<Chunk>> all;  // ascending by base
  Chunk* filling = nullptr;                 // where new slots come from

  // A fresh zeroed slot and its chunk, or nullptr when memory runs out.
  char* take(Chunk** chunk) noexcept {
    if (!filling || filling->used == PER_CHUNK) {
      filling = nullptr;
      for (auto& c : all)
        if (c->used == 0) {
          filling = c.get();  // a dropped chunk
          break;
        }
      if (!filling && !add_chunk()) return nullptr;
    }
    char* slot = filling->base + SLOT * filling->used++;
    std::memset(slot, 0, SLOT);
    *chunk = filling;
    return slot;
  }
  bool add_chunk() noexcept {
    // Pages of their own: an allocator's bookkeeping beside each chunk would keep a page of
    // every dropped chunk resident.
    auto* base = static_cast<char*>(map_pages(BYTES));
    if (!base) return false;
    try {
      auto c = std::make_unique<Chunk>();
      c->base = base;
      auto at = std::upper_bound(all.begin(), all.end(), base,
                                 [](const char* b, const std::unique_ptr<Chunk>& x) { return b < x->base; });
      filling = all.insert(at, std::move(c))->get();
    } catch (...) {
      unmap_pages(base, BYTES);
      return false;
    }
    return true;
  }
  // The chunk whose made slot `record` is, or nullptr.
  Chunk* chunk_of(const void* record) const {
    auto at = reinterpret_cast<const char*>(record) - HEADER_SIZE;
    auto after = std::upper_bound(all.begin(), all.end(), at,
                                  [](const char* a, const std::unique_ptr<Chunk>& x) { return a < x->base; });
    if (after == all.begin()) return nullptr;
    Chunk* c = (after - 1)->get();
    auto offset = static_cast<std::size_t>(at - c->base);
    return offset % SLOT == 0 && offset / SLOT < c->used ? c : nullptr;
  }
  bool holds(const void* record) const { return chunk_of(record) != nullptr; }
  R* record_at(const Chunk& c, std::size_t i) const { return reinterpret_cast<R*>(c.base + SLOT * i + HEADER_SIZE); }
  void free_all() {
    for (auto& c : all) unmap_pages(c->base, BYTES);
    all.clear();
    filling = nullptr;
  }
};

template <class R>
struct Pool {
  List<R> active;
  List<R> free;
  Chunks<R> chunks;
};

Pool<HttpSession> sessions;
Pool<RelayCircuit> circuits;
Pool<DnsQuery> dns_queries;
std::uint64_t next_sequence = 1;

// Every SPARE_TRIM_PERIOD_MS while a chunk is not in use.
std::uintptr_t chunk_timer = 0;

void look_at_chunks(Hwnd, unsigned, std::uintptr_t, std::uint32_t);

void watch_chunks() {
  if (chunk_timer == 0) chunk_timer = set_timer(0, 0, SPARE_TRIM_PERIOD_MS, look_at_chunks);
}

// One index per Keyed field kind: value -> (record, sequence), one entry per field holding the
// value (a circuit may hold one socket in two fields; releasing one leaves the other).
struct Entry {
  void* record;
  std::uint64_t sequence;
};

class KeyIndex {
 public:
  void add(std::intptr_t value, void* record, std::uint64_t sequence) { map_.emplace(value, Entry{record, sequence}); }
  void remove(std::intptr_t value, void* record) {
    auto [begin, end] = map_.equal_range(value);
    for (auto it = begin; it != end; ++it) {
      if (it->second.record == record) {
        map_.erase(it);
        return;
      }
    }
  }
  void* first(std::intptr_t value) const {
    auto [begin, end] = map_.equal_range(value);
    const Entry* best = nullptr;
    for (auto it = begin; it != end; ++it)
      if (!best || it->second.sequence < best->sequence) best = &it->second;
    return best ? best->record : nullptr;
  }
  void clear() { map_.clear(); }

 private:
  std::unordered_multimap<std::intptr_t, Entry> map_;
};

constexpr int KEY_FIELDS = 7;
KeyIndex indexes[KEY_FIELDS];
// Set when the index could not take an entry (out of memory): from then on every lookup walks,
// which is always right, until release_everything starts afresh.
bool index_lost = false;

KeyIndex& index_of(detail::KeyField field) { return indexes[static_cast<int>(field)]; }

void index_add(detail::KeyField field, std::intptr_t value, void* record, std::uint64_t sequence) {
  if (index_lost || value <= 0) return;
  try {
    index_of(field).add(value, record, sequence);
  } catch (...) {
    index_lost = true;
    for (auto& index : indexes) index.clear();
  }
}

void index_remove(detail::KeyField field, std::intptr_t value, void* record) {
  if (index_lost || value <= 0) return;
  index_of(field).remove(value, record);
}

std::intptr_t key_value(Socket s) { return static_cast<std::intptr_t>(s); }
std::intptr_t key_value(LookupHandle h) { return static_cast<std::intptr_t>(h); }

// Calls fn(field kind, value) for every Keyed field of the record.
template <class Fn>
void each_key(HttpSession* s, Fn fn) {
  using detail::KeyField;
  fn(KeyField::session_client, key_value(s->client_socket.get()));
  fn(KeyField::session_server, key_value(s->server_socket.get()));
  fn(KeyField::session_data, key_value(s->data_socket.get()));
  fn(KeyField::session_lookup, key_value(s->lookup_handle.get()));
}
template <class Fn>
void each_key(RelayCircuit* c, Fn fn) {
  using detail::KeyField;
  fn(KeyField::circuit_socket, key_value(c->client_socket.get()));
  fn(KeyField::circuit_socket, key_value(c->upstream_socket.get()));
  fn(KeyField::circuit_auxiliary, key_value(c->auxiliary_listener.get()));
  fn(KeyField::circuit_socket, key_value(c->udp_relay_socket.get()));
  fn(KeyField::circuit_socket, key_value(c->udp_outward_socket.get()));
  fn(KeyField::circuit_lookup, key_value(c->host_lookup_handle.get()));
  fn(KeyField::circuit_socket, key_value(c->pna_server_socket.get()));
}
template <class Fn>
void each_key(DnsQuery*, Fn) {}

// Starts the look for idle chunks (below the pools) unless it runs.
void watch_chunks();

template <class R>
void activate(Pool<R>& pool, R* r) {
  Header* h = header_of(r);
  h->active = true;
  ++h->chunk->active;
  h->chunk->taken = true;
  h->sequence = next_sequence++;
  pool.active.append(r);
  each_key(r, [&](detail::KeyField f, std::intptr_t v) { index_add(f, v, r, h->sequence); });
}

template <class R>
void deactivate(Pool<R>& pool, R* r) {
  each_key(r, [&](detail::KeyField f, std::intptr_t v) { index_remove(f, v, r); });
  Header* h = header_of(r);
  h->active = false;
  --h->chunk->active;
  pool.active.unlink(r);
  pool.free.append(r);
  watch_chunks();
}

// A record's time-out and the room it took end with its use.
template <class... Room>
void give_back(Room&... room) {
  (room.release(), ...);
}
void end_use(HttpSession* s) {
  stop_timeout(s->wait_clock.timeout);
  give_back(s->request_text, s->saved_request, s->host_entry, s->host_name, s->ftp_path, s->listing_file,
            s->serve_file, s->url_user, s->url_password, s->cache_path, s->capture_path, s->redirect_url);
}
void end_use(RelayCircuit* c) {
  stop_timeout(c->wait_clock.timeout);
  give_back(c->pending_buffer, c->upstream_address_text, c->client_address_text, c->host_lookup_answer,
            c->target_name, c->mailbox_server, c->pop3_user, c->target_text, c->ftp_user, c->pna_host,
            c->control_line);
  std::vector<char>().swap(c->datagram_buffer);
}
void end_use(DnsQuery*) {}

// A new zeroed record in a slot of its pool's chunks, with its Keyed fields bound to it.
template <class R>
R* allocate_record(Pool<R>& pool) noexcept {
  Chunk* chunk = nullptr;
  char* slot = pool.chunks.take(&chunk);
  if (!slot) return nullptr;
  new (slot) Header{};
  reinterpret_cast<Header*>(slot)->chunk = chunk;
  R* r = new (slot + HEADER_SIZE) R;
  r->memory_handle = slot;
  return r;
}

void bind_keys(HttpSession* s) {
  s->client_socket.bind(s);
  s->server_socket.bind(s);
  s->data_socket.bind(s);
  s->lookup_handle.bind(s);
}
void bind_keys(RelayCircuit* c) {
  c->client_socket.bind(c);
  c->upstream_socket.bind(c);
  c->auxiliary_listener.bind(c);
  c->udp_relay_socket.bind(c);
  c->udp_outward_socket.bind(c);
  c->host_lookup_handle.bind(c);
  c->pna_server_socket.bind(c);
}
void bind_keys(DnsQuery*) {}

template <class R>
void destroy_list(List<R>& list) {
  R* r = list.head;
  while (r) {
    R* next = r->next;
    end_use(r);
    r->~R();
    header_of(r)->~Header();
    r = next;
  }
  list = List<R>{};
}

// Drops the chunks none of whose records was taken since the last look and none is in use;
// true while a chunk not in use is left (to be looked at again).
template <class R>
bool drop_idle_chunks(Pool<R>& pool) {
  auto& chunks = pool.chunks;
  bool idle_left = false;
  for (auto& c : chunks.all) {
    if (c->used == 0 || c->active > 0 || c.get() == chunks.filling) continue;
    if (c->taken) {
      c->taken = false;
      idle_left = true;
      continue;
    }
    for (std::size_t i = 0; i < c->used; ++i) {
      R* r = chunks.record_at(*c, i);
      pool.free.unlink(r);
      r->~R();
      header_of(r)->~Header();
    }
    c->used = 0;
    drop_pages(c->base, chunks.BYTES);
  }
  return idle_left;
}

void look_at_chunks(Hwnd, unsigned, std::uintptr_t, std::uint32_t) {
  bool idle_sessions = drop_idle_chunks(sessions);
  bool idle_circuits = drop_idle_chunks(circuits);
  bool idle_queries = drop_idle_chunks(dns_queries);
  if (!idle_sessions && !idle_circuits && !idle_queries && chunk_timer != 0) {
    kill_timer(0, chunk_timer);
    chunk_timer = 0;
  }
}

// At exit: every record, then the chunks they were in.
template <class R>
void free_pool(Pool<R>& pool) {
  destroy_list(pool.active);
  destroy_list(pool.free);
  pool.chunks.free_all();
}

// Step 1 of obtain: the head of the free list, or a fresh record.
template <class R>
R* take_record(Pool<R>& pool) {
  if (R* r = pool.free.head) {
    pool.free.unlink(r);
    return r;
  }
  R* r = allocate_record(pool);
  if (r) bind_keys(r);
  return r;
}

template <std::size_t N>
void empty(std::array<char, N>& text) { text[0] = 0; }
template <std::size_t N>
void empty(OnDemand<N>& text) { text.clear(); }

// Where a walk "after" a record goes on. A record still active goes on with its successor. One
// released since (the caller's handling closed it) no longer has a place in the active list;
// its successor link would lead into the free list, so the walk goes on with the first active
// record obtained after it, which is where it stood.
template <class R>
R* continue_after(Pool<R>& pool, R* after) {
  if (!after) return pool.active.head;
  if (!from_pool(after)) return nullptr;
  Header* h = header_of(after);
  if (h->active) return after->next;
  R* r = pool.active.head;
  while (r && header_of(r)->sequence <= h->sequence) r = r->next;
  return r;
}

// The distinct-client table: up to MAX_COUNTED_CLIENTS texts, compared exactly. An open-addressed
// set over views of the records' own texts, on the stack: counting allocates nothing.
class ClientTable {
 public:
  template <std::size_t N>
  void add(const std::array<char, N>& text) {
    add(std::string_view(text.data(), strnlen(text.data(), N)));
  }
  template <std::size_t N>
  void add(const OnDemand<N>& text) {
    add(text.view());
  }
  void add(std::string_view view) {
    if (view.empty() || count_ >= MAX_COUNTED_CLIENTS) return;
    std::size_t at = std::hash<std::string_view>{}(view) % SLOTS;
    while (!slots_[at].empty()) {
      if (slots_[at] == view) return;
      at = (at + 1) % SLOTS;
    }
    slots_[at] = view;
    ++count_;
  }
  int count() const { return count_; }

 private:
  static constexpr std::size_t SLOTS = 512;  // over twice the most entries: probes stay short
  std::array<std::string_view, SLOTS> slots_{};
  int count_ = 0;
};

int count_sessions_into(ClientTable& table) {
  for (HttpSession* s = sessions.active.head; s; s = s->next) table.add(s->client_address_text);
  return table.count();
}

// Descriptors 0 and -1 are "no socket"; closing 0 on Linux would close standard input, so
// only real sockets are closed.
void close_if_socket(Socket s) {
  if (s > 0) close_socket(s);
}

// A host lookup still running answers into its record's buffer when it completes; before a
// record is freed its lookup is cancelled (a handle already answered is refused harmlessly).
void cancel_lookup(HttpSession* s) {
  if (s->lookup_handle != 0) cancel_async_request(s->lookup_handle);
}
void cancel_lookup(RelayCircuit* c) {
  if (c->host_lookup_handle != 0) cancel_async_request(c->host_lookup_handle);
}
template <class R>
void cancel_lookups(const List<R>& list) {
  for (R* r = list.head; r; r = r->next) cancel_lookup(r);
}

}  // namespace

namespace detail {
void key_changed(void* record, KeyField field, std::intptr_t old_value, std::intptr_t new_value) {
  // Only records of a pool are bound, so the header in front of the record is ours.
  Header* h = header_of(record);
  if (!h->active) return;
  index_remove(field, old_value, record);
  index_add(field, new_value, record, h->sequence);
}
}  // namespace detail

// ---- Pool operations ----

HttpSession* obtain_session() {
  HttpSession* s = take_record(sessions);
  if (!s) return nullptr;
  // Reset while off both lists, so the index hears nothing until the record is active.
  s->client_socket = 0;
  s->server_socket = INVALID_SOCKET;
  s->data_socket = INVALID_SOCKET;
  s->protocol_state = 0;
  s->retry_count = 0;
  s->reconnect_count = 0;
  s->awaiting_reply = 0;
  s->skip_next_close = 0;
  s->server_closed = 0;
  s->request_length = 0;
  s->body_length = 0;
  s->session_kind = 0;
  s->waiting_for_line = 0;
  s->serve_offset = 0;
  s->listing_mode = 0;
  s->serving_file = 0;
  s->serve_size = 0;
  s->first_chunk_seen = 0;
  s->storing = 0;
  s->cache_copy_served = 0;
  s->stored_bytes = 0;
  s->revalidation_state = 0;
  s->server_blocked = 0;
  s->browser_blocked = 0;
  s->lookup_handle = 0;
  s->listing_file_handle = INVALID_FILE;
  s->serve_handle = INVALID_FILE;
  s->capture_handle = INVALID_FILE;
  s->capture_length = -1;
  empty(s->capture_path);
  empty(s->host_name);
  empty(s->request_text);
  empty(s->ftp_path);
  empty(s->listing_file);
  empty(s->serve_file);
  empty(s->url_user);
  empty(s->url_password);
  empty(s->cache_path);
  empty(s->host_entry);
  empty(s->redirect_url);
  s->request_method = 0;
  s->request_frame = MessageFrame{};
  s->reply_frame = MessageFrame{};
  s->browser_ended = 0;
  s->in_use = 1;
  activate(sessions, s);
  return s;
}

void release_session(HttpSession* s) {
  if (!s) return;
  s->in_use = 0;
  if (!from_pool(s) || !header_of(s)->active) return;
  end_use(s);
  deactivate(sessions, s);
}

RelayCircuit* obtain_circuit() {
  RelayCircuit* c = take_record(circuits);
  if (!c) return nullptr;
  // Sockets, flags and states. The host-lookup handle stays as it was; the texts are empty, their
  // room having gone back at the release.
  c->listener = 0;
  c->client_socket = 0;
  c->upstream_socket = 0;
  c->auxiliary_listener = 0;
  c->udp_relay_socket = 0;
  c->udp_outward_socket = 0;
  c->pna_server_socket = 0;
  c->pna_client_socket = 0;
  c->dial_only = 0;
  c->lookup_state = 0;
  c->connect_state = 0;
  c->pop3_state = 0;
  c->ftp_mapping_state = 0;
  c->early_data = 0;
  c->dns_mark = 0;
  c->pna_state = 0;
  c->slp_mark = 0;
  c->blocked = 0;
  c->blocked_side = 0;
  c->addresses_tried = 0;
  c->draining = 0;
  c->socks_state = 0;
  c->tcp_only = 0;
  c->datagram_length = 0;
  c->pending_length = 0;
  c->waiting_for_line = 0;
  c->resume_operation = 0;
  c->sasl_answer_next = 0;
  c->ended_sides = 0;
  c->shut_sides = 0;
  c->control_length = 0;
  c->line_passing = 0;
  c->reply_code = 0;
  c->mailbox_port = -1;
  c->target_port = -1;
  c->in_use = 1;
  activate(circuits, c);
  return c;
}

void release_circuit(RelayCircuit* c) {
  if (!c) return;
  c->in_use = 0;
  if (!from_pool(c) || !header_of(c)->active) return;
  end_use(c);
  deactivate(circuits, c);
}

DnsQuery* obtain_dns_query() {
  DnsQuery* q = take_record(dns_queries);
  if (!q) return nullptr;
  q->length = 0;
  q->time = 0;
  empty(q->query);
  q->client_address = SockAddr4{};
  q->client_address.family = 0;  // zeroed, not an empty IPv4 address
  activate(dns_queries, q);
  return q;
}

void release_dns_query(DnsQuery* q) {
  if (!q || !from_pool(q) || !header_of(q)->active) return;
  deactivate(dns_queries, q);
}

void release_everything() {
  // 1. Active HTTP sessions: client socket, then the server socket when there is one. Nothing
  //    on this platform blocks on a socket, so there is no blocking call to cancel first.
  for (HttpSession* s = sessions.active.head; s; s = s->next) {
    close_if_socket(s->client_socket);
    if (s->server_socket != INVALID_SOCKET) close_if_socket(s->server_socket);
  }
  cancel_lookups(sessions.active);
  cancel_lookups(sessions.free);
  // 2. Free HTTP sessions, with the active ones.
  free_pool(sessions);
  // 3. Active relay circuits: the DNS circuit's client socket is the DNS service's own socket,
  //    which is not the circuit's to close.
  for (RelayCircuit* c = circuits.active.head; c; c = c->next) {
    if (!c->dns_mark) close_if_socket(c->client_socket);
    close_if_socket(c->upstream_socket);
  }
  cancel_lookups(circuits.active);
  cancel_lookups(circuits.free);
  // 4. Free relay circuits, with the active ones.
  free_pool(circuits);
  // 5. DNS query records.
  free_pool(dns_queries);
  for (auto& index : indexes) index.clear();
  index_lost = false;
}

bool record_exists(const HttpSession* s) { return s && sessions.chunks.holds(s); }
bool record_exists(const RelayCircuit* c) { return c && circuits.chunks.holds(c); }

HttpSession* first_session() { return sessions.active.head; }
RelayCircuit* first_circuit() { return circuits.active.head; }
std::size_t active_sessions() { return sessions.active.size; }
std::size_t free_sessions() { return sessions.free.size; }
std::size_t active_circuits() { return circuits.active.size; }
std::size_t free_circuits() { return circuits.free.size; }
std::size_t active_dns_queries() { return dns_queries.active.size; }
std::size_t free_dns_queries() { return dns_queries.free.size; }

// ---- Lookups ----

namespace {
template <class R, class Match>
R* walk(List<R>& list, Match match) {
  for (R* r = list.head; r; r = r->next)
    if (match(r)) return r;
  return nullptr;
}

bool use_index(std::intptr_t value) { return value > 0 && !index_lost; }
}  // namespace

HttpSession* session_by_client_socket(Socket s) {
  if (use_index(s)) return static_cast<HttpSession*>(index_of(detail::KeyField::session_client).first(s));
  return walk(sessions.active, [s](HttpSession* r) { return r->client_socket == s; });
}

HttpSession* session_by_server_socket(Socket s) {
  if (use_index(s)) return static_cast<HttpSession*>(index_of(detail::KeyField::session_server).first(s));
  return walk(sessions.active, [s](HttpSession* r) { return r->server_socket == s; });
}

HttpSession* session_by_data_socket(Socket s) {
  if (use_index(s)) return static_cast<HttpSession*>(index_of(detail::KeyField::session_data).first(s));
  return walk(sessions.active, [s](HttpSession* r) { return r->data_socket == s; });
}

bool record_by_lookup_handle(LookupHandle handle, HttpSession** session, RelayCircuit** circuit) {
  HttpSession* s;
  RelayCircuit* c = nullptr;
  std::intptr_t key = key_value(handle);
  if (use_index(key)) {
    s = static_cast<HttpSession*>(index_of(detail::KeyField::session_lookup).first(key));
    if (!s) c = static_cast<RelayCircuit*>(index_of(detail::KeyField::circuit_lookup).first(key));
  } else {
    s = walk(sessions.active, [handle](HttpSession* r) { return r->lookup_handle == handle; });
    if (!s) c = walk(circuits.active, [handle](RelayCircuit* r) { return r->host_lookup_handle == handle; });
  }
  if (session) *session = s;
  if (circuit) *circuit = c;
  return s || c;
}

HttpSession* next_waiting_session(HttpSession* after) {
  for (HttpSession* s = continue_after(sessions, after); s; s = s->next)
    if (s->waiting_for_line == 1) return s;
  return nullptr;
}

RelayCircuit* circuit_by_socket(Socket s) {
  if (use_index(s)) return static_cast<RelayCircuit*>(index_of(detail::KeyField::circuit_socket).first(s));
  return walk(circuits.active, [s](RelayCircuit* r) {
    return r->client_socket == s || r->upstream_socket == s || r->udp_relay_socket == s ||
           r->pna_server_socket == s || r->udp_outward_socket == s;
  });
}

RelayCircuit* circuit_by_auxiliary_listener(Socket s) {
  if (use_index(s)) return static_cast<RelayCircuit*>(index_of(detail::KeyField::circuit_auxiliary).first(s));
  return walk(circuits.active, [s](RelayCircuit* r) { return r->auxiliary_listener == s; });
}

RelayCircuit* next_waiting_circuit(RelayCircuit* after) {
  for (RelayCircuit* c = continue_after(circuits, after); c; c = c->next)
    if (c->waiting_for_line != 0) return c;
  return nullptr;
}

DnsQuery* next_dns_query(DnsQuery* after) { return continue_after(dns_queries, after); }

DnsQuery* first_dns_query_not_newer(std::uint32_t time) {
  return walk(dns_queries.active, [time](DnsQuery* q) { return q->time <= time; });
}

// ---- Counting ----

int count_distinct_clients() {
  ClientTable table;
  count_sessions_into(table);
  for (RelayCircuit* c = circuits.active.head; c; c = c->next)
    if (!c->dns_mark) table.add(c->client_address_text);
  return table.count();
}

int count_distinct_web_clients() {
  ClientTable table;
  return count_sessions_into(table);
}

int count_distinct_circuit_clients(int row_kind, int (*kind_of)(const RelayCircuit*)) {
  ClientTable table;
  for (RelayCircuit* c = circuits.active.head; c; c = c->next) {
    if (c->dns_mark) continue;
    int kind = kind_of(c);
    if (kind < 0) return 0;
    if (kind == row_kind) table.add(c->client_address_text);
  }
  return table.count();
}

// ---- Socket registration ----

int register_socket(Socket socket, Hwnd window, unsigned message, long events) {
  if (!tracing_on()) return async_select(socket, window, message, events);
  static constexpr struct {
    long event;
    const char* text;
  } names[] = {
      {FD_READ, "FD_READ |"}, {FD_WRITE, "FD_WRITE |"}, {FD_ACCEPT, "FD_ACCEPT |"},
      {FD_CONNECT, "FD_CONNECT |"}, {FD_CLOSE, "FD_CLOSE |"},
  };
  char text[128];
  int used = std::snprintf(text, sizeof text, "Socket %d ", socket);
  std::size_t length = used > 0 ? static_cast<std::size_t>(used) : 0;
  auto append = [&](const char* part) {
    std::size_t n = std::strlen(part);
    if (length + n < sizeof text) {
      std::memcpy(text + length, part, n + 1);
      length += n;
    }
  };
  if (events == 0) {
    append("No events requested");
  } else {
    for (const auto& name : names)
      if (events & name.event) append(name.text);
  }
  trace_line(text);
  return async_select(socket, window, message, events);
}

}  // namespace qp
