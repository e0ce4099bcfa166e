// Record pools: recycling, lookups and their first-match rule, counting, registration traces
// and the release at exit.
#include "core/pools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/window.h"
#include "services/service_table.h"
#include "test_support.h"

namespace qp {
namespace {

// Fake socket numbers far above any descriptor the test program holds.
constexpr Socket S1 = 40001, S2 = 40002, S3 = 40003;

template <std::size_t N>
void put(std::array<char, N>& buffer, const char* text) {
  std::snprintf(buffer.data(), N, "%s", text);
}
template <std::size_t N>
std::string text(const std::array<char, N>& buffer) {
  return std::string(buffer.data(), strnlen(buffer.data(), N));
}
template <std::size_t N>
void put(OnDemand<N>& buffer, const char* text) {
  std::snprintf(buffer.data(), N, "%s", text);
}
template <std::size_t N>
std::string text(const OnDemand<N>& buffer) {
  return std::string(buffer.view());
}
struct OnDemandView {
  std::string text;
  bool held;
};
template <std::size_t N>
OnDemandView view(const OnDemand<N>& buffer) {
  return {text(buffer), buffer.held()};
}

// Empties the pools without letting release_everything close any fake socket number.
void clear_pools() {
  for (HttpSession* s = first_session(); s; s = s->next) {
    s->client_socket = INVALID_SOCKET;
    s->server_socket = INVALID_SOCKET;
  }
  for (RelayCircuit* c = first_circuit(); c; c = c->next) {
    c->client_socket = INVALID_SOCKET;
    c->upstream_socket = INVALID_SOCKET;
  }
  release_everything();
  service_table = {};
}

class PoolsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_pools(); }
  void TearDown() override { clear_pools(); }
};

// ---- Recycling ----

TEST_F(PoolsTest, FreshSessionIsZeroedApartFromItsResets) {
  HttpSession* s = obtain_session();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->in_use, 1);
  EXPECT_EQ(s->client_socket, 0);
  EXPECT_EQ(s->server_socket, INVALID_SOCKET);
  EXPECT_EQ(s->data_socket, INVALID_SOCKET);
  EXPECT_EQ(s->listing_file_handle, INVALID_FILE);
  EXPECT_NE(s->memory_handle, nullptr);
  EXPECT_FALSE(s->saved_request.held());
  EXPECT_EQ(text(s->saved_request), "");
  EXPECT_EQ(s->next, nullptr);
  EXPECT_EQ(s->previous, nullptr);
  EXPECT_EQ(active_sessions(), 1u);
  EXPECT_EQ(free_sessions(), 0u);
}

TEST_F(PoolsTest, RecycledSessionHasFreshResetsNoneOfItsLastRoomAndKeepsTheRest) {
  HttpSession* s = obtain_session();
  ASSERT_NE(s, nullptr);
  void* block = s->memory_handle;
  s->client_socket = S1;
  s->server_socket = S2;
  s->data_socket = S3;
  for (int* field : {&s->protocol_state, &s->retry_count, &s->reconnect_count, &s->awaiting_reply,
                     &s->skip_next_close, &s->server_closed, &s->request_length, &s->body_length,
                     &s->session_kind, &s->waiting_for_line, &s->serve_offset, &s->listing_mode,
                     &s->serving_file, &s->serve_size, &s->first_chunk_seen, &s->storing,
                     &s->cache_copy_served, &s->stored_bytes, &s->revalidation_state,
                     &s->server_blocked, &s->browser_blocked})
    *field = 7;
  s->lookup_handle = 99;
  s->listing_file_handle = 12;
  put(s->host_name, "www.example.test");
  put(s->request_text, "GET / HTTP/1.0");
  put(s->ftp_path, "/pub");
  put(s->listing_file, "list.tmp");
  put(s->serve_file, "serve.tmp");
  put(s->url_user, "user");
  put(s->url_password, "secret");
  put(s->cache_path, "cache root/x");
  put(s->host_entry, "entry");
  put(s->redirect_url, "http://www.example.test/");
  put(s->saved_request, "GET /old HTTP/1.0\r\n\r\n");
  put(s->client_address_text, "192.168.0.9");
  s->client_address = make_addr(host_to_net32(0xC0A80009), 1234);
  s->port = 8080;

  release_session(s);
  EXPECT_EQ(s->in_use, 0);
  EXPECT_EQ(active_sessions(), 0u);
  EXPECT_EQ(free_sessions(), 1u);
  HttpSession* again = obtain_session();
  ASSERT_EQ(again, s);
  EXPECT_EQ(s->in_use, 1);
  EXPECT_EQ(s->memory_handle, block);

  EXPECT_EQ(s->client_socket, 0);
  EXPECT_EQ(s->server_socket, INVALID_SOCKET);
  EXPECT_EQ(s->data_socket, INVALID_SOCKET);
  for (int field : {s->protocol_state, s->retry_count, s->reconnect_count, s->awaiting_reply,
                    s->skip_next_close, s->server_closed, s->request_length, s->body_length,
                    s->session_kind, s->waiting_for_line, s->serve_offset, s->listing_mode,
                    s->serving_file, s->serve_size, s->first_chunk_seen, s->storing,
                    s->cache_copy_served, s->stored_bytes, s->revalidation_state,
                    s->server_blocked, s->browser_blocked})
    EXPECT_EQ(field, 0);
  EXPECT_EQ(s->lookup_handle, 0u);
  EXPECT_EQ(s->listing_file_handle, INVALID_FILE);
  // The room the last session took went back at its release: every text reads empty, the
  // saved request included, and none holds a block.
  for (const OnDemandView& room : {view(s->host_name), view(s->request_text), view(s->ftp_path), view(s->listing_file),
                                   view(s->serve_file), view(s->url_user), view(s->url_password), view(s->cache_path),
                                   view(s->host_entry), view(s->redirect_url), view(s->saved_request)}) {
    EXPECT_EQ(room.text, "");
    EXPECT_FALSE(room.held);
  }
  // Not reset: the fields in the record itself.
  EXPECT_EQ(text(s->client_address_text), "192.168.0.9");
  EXPECT_EQ(net_to_host16(s->client_address.port), 1234);
  EXPECT_EQ(s->port, 8080);
  // The stale fields are not found by lookups any more, the reset ones are.
  EXPECT_EQ(session_by_client_socket(S1), nullptr);
  EXPECT_EQ(session_by_server_socket(S2), nullptr);
  EXPECT_EQ(session_by_client_socket(0), s);
}

TEST_F(PoolsTest, RecycledCircuitResetsItsListAndKeepsItsLookupHandle) {
  RelayCircuit* c = obtain_circuit();
  ASSERT_NE(c, nullptr);
  c->listener = S1;
  c->client_socket = S2;
  c->upstream_socket = S3;
  c->auxiliary_listener = S1 + 10;
  c->udp_relay_socket = S1 + 11;
  c->udp_outward_socket = S1 + 12;
  c->pna_server_socket = S1 + 13;
  c->pna_client_socket = S1 + 14;
  for (int* field : {&c->dial_only, &c->lookup_state, &c->connect_state, &c->pop3_state,
                     &c->ftp_mapping_state, &c->early_data, &c->dns_mark, &c->pna_state,
                     &c->slp_mark, &c->blocked, &c->draining, &c->socks_state, &c->tcp_only,
                     &c->datagram_length, &c->pending_length, &c->waiting_for_line,
                     &c->resume_operation, &c->mailbox_port, &c->target_port})
    *field = 5;
  put(c->client_address_text, "10.0.0.1");
  put(c->mailbox_server, "pop.example.test");
  put(c->pop3_user, "someone");
  put(c->target_text, "target");
  put(c->ftp_user, "ftpuser");
  c->host_lookup_handle = 777;
  put(c->target_name, "remembered.example.test");
  put(c->pending_buffer, "pending bytes");
  c->datagram_buffer.assign({'d', 'g'});
  c->retry_count = 3;

  release_circuit(c);
  ASSERT_EQ(obtain_circuit(), c);
  EXPECT_EQ(c->in_use, 1);
  for (Socket s : {c->listener, c->client_socket.get(), c->upstream_socket.get(),
                   c->auxiliary_listener.get(), c->udp_relay_socket.get(),
                   c->udp_outward_socket.get(), c->pna_server_socket.get(), c->pna_client_socket})
    EXPECT_EQ(s, 0);
  for (int field : {c->dial_only, c->lookup_state, c->connect_state, c->pop3_state,
                    c->ftp_mapping_state, c->early_data, c->dns_mark, c->pna_state, c->slp_mark,
                    c->blocked, c->draining, c->socks_state, c->tcp_only, c->datagram_length,
                    c->pending_length, c->waiting_for_line, c->resume_operation})
    EXPECT_EQ(field, 0);
  EXPECT_EQ(c->mailbox_port, -1);
  EXPECT_EQ(c->target_port, -1);
  // The room the last circuit took went back at its release: every text reads empty, the
  // target name of the last circuit included, and none holds a block.
  EXPECT_EQ(c->host_lookup_handle, 777u);
  for (const std::string& t : {text(c->client_address_text), text(c->mailbox_server), text(c->pop3_user),
                               text(c->target_text), text(c->ftp_user), text(c->target_name),
                               text(c->pending_buffer)})
    EXPECT_EQ(t, "");
  for (bool held : {c->client_address_text.held(), c->mailbox_server.held(), c->pop3_user.held(),
                    c->target_text.held(), c->ftp_user.held(), c->target_name.held(), c->pending_buffer.held()})
    EXPECT_FALSE(held);
  EXPECT_TRUE(c->datagram_buffer.empty());
  EXPECT_EQ(c->datagram_buffer.capacity(), 0u);
  EXPECT_EQ(c->retry_count, 3);
  // The kept handle is the active record's value, so the lookup sees it as a walk would.
  RelayCircuit* found = nullptr;
  EXPECT_TRUE(record_by_lookup_handle(777, nullptr, &found));
  EXPECT_EQ(found, c);
  EXPECT_EQ(circuit_by_socket(S2), nullptr);
}

TEST_F(PoolsTest, RecycledDnsQueryIsEmptiedAndZeroed) {
  DnsQuery* q = obtain_dns_query();
  ASSERT_NE(q, nullptr);
  q->length = 30;
  q->time = 1000;
  put(q->query, "query bytes");
  q->client_address = make_addr(host_to_net32(0x0A000001), 53);
  release_dns_query(q);
  ASSERT_EQ(obtain_dns_query(), q);
  EXPECT_EQ(q->length, 0);
  EXPECT_EQ(q->time, 0u);
  EXPECT_EQ(q->query[0], 0);
  unsigned char zero[sizeof(SockAddr4)] = {};
  EXPECT_EQ(std::memcmp(&q->client_address, zero, sizeof zero), 0);
}

TEST_F(PoolsTest, ReleasedRecordsAreReusedFirstInFirstOut) {
  HttpSession* a = obtain_session();
  HttpSession* b = obtain_session();
  HttpSession* c = obtain_session();
  release_session(b);
  release_session(c);
  release_session(a);
  EXPECT_EQ(free_sessions(), 3u);
  EXPECT_EQ(obtain_session(), b);
  EXPECT_EQ(obtain_session(), c);
  EXPECT_EQ(obtain_session(), a);
  EXPECT_EQ(free_sessions(), 0u);
  // The active list is in obtain order: b, c, a.
  EXPECT_EQ(first_session(), b);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(c->next, a);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(a->previous, c);

  RelayCircuit* x = obtain_circuit();
  RelayCircuit* y = obtain_circuit();
  RelayCircuit* z = obtain_circuit();
  release_circuit(z);
  release_circuit(x);
  release_circuit(y);
  EXPECT_EQ(obtain_circuit(), z);
  EXPECT_EQ(obtain_circuit(), x);
  EXPECT_EQ(obtain_circuit(), y);

  DnsQuery* p = obtain_dns_query();
  DnsQuery* q = obtain_dns_query();
  DnsQuery* r = obtain_dns_query();
  release_dns_query(q);
  release_dns_query(r);
  release_dns_query(p);
  EXPECT_EQ(obtain_dns_query(), q);
  EXPECT_EQ(obtain_dns_query(), r);
  EXPECT_EQ(obtain_dns_query(), p);
}

TEST_F(PoolsTest, ReleasingARecordNotActiveChangesOnlyItsInUseFlag) {
  HttpSession* a = obtain_session();
  HttpSession* b = obtain_session();
  HttpSession* c = obtain_session();
  release_session(a);
  release_session(b);
  a->in_use = 1;  // as a caller's stale copy of the flag might say
  release_session(a);
  EXPECT_EQ(a->in_use, 0);
  EXPECT_EQ(active_sessions(), 1u);
  EXPECT_EQ(free_sessions(), 2u);
  EXPECT_EQ(first_session(), c);
  EXPECT_EQ(obtain_session(), a);  // the free order is unchanged
  EXPECT_EQ(obtain_session(), b);

  // A record that never came from a pool.
  auto outside = std::make_unique<HttpSession>();
  outside->in_use = 1;
  release_session(outside.get());
  EXPECT_EQ(outside->in_use, 0);
  EXPECT_EQ(active_sessions(), 3u);
  release_session(nullptr);

  RelayCircuit* x = obtain_circuit();
  release_circuit(x);
  x->in_use = 1;
  release_circuit(x);
  EXPECT_EQ(x->in_use, 0);
  EXPECT_EQ(free_circuits(), 1u);
  EXPECT_EQ(active_circuits(), 0u);

  DnsQuery* q = obtain_dns_query();
  release_dns_query(q);
  release_dns_query(q);
  EXPECT_EQ(free_dns_queries(), 1u);
  EXPECT_EQ(active_dns_queries(), 0u);
}

// ---- Lookups ----

TEST_F(PoolsTest, SessionLookupsFindEachFieldAndNothingAfterRelease) {
  HttpSession* a = obtain_session();
  HttpSession* b = obtain_session();
  a->client_socket = S1;
  a->server_socket = S2;
  a->data_socket = S3;
  b->client_socket = S2;  // a socket number in another field of another record
  EXPECT_EQ(session_by_client_socket(S1), a);
  EXPECT_EQ(session_by_client_socket(S2), b);
  EXPECT_EQ(session_by_server_socket(S2), a);
  EXPECT_EQ(session_by_data_socket(S3), a);
  EXPECT_EQ(session_by_server_socket(S1), nullptr);
  EXPECT_EQ(session_by_data_socket(S2), nullptr);
  EXPECT_EQ(session_by_client_socket(12345), nullptr);
  // "No socket" values are found by walking: the first active record holding them.
  EXPECT_EQ(session_by_server_socket(INVALID_SOCKET), b);
  EXPECT_EQ(session_by_data_socket(INVALID_SOCKET), b);

  release_session(a);
  EXPECT_EQ(session_by_client_socket(S1), nullptr);
  EXPECT_EQ(session_by_server_socket(S2), nullptr);
  EXPECT_EQ(session_by_data_socket(S3), nullptr);
  EXPECT_EQ(session_by_client_socket(S2), b);
  // Writing a released record's fields does not make it findable.
  a->client_socket = S3;
  EXPECT_EQ(session_by_client_socket(S3), nullptr);
}

TEST_F(PoolsTest, CircuitBySocketMatchesEveryRelayedSocketField) {
  using Setter = std::function<void(RelayCircuit*, Socket)>;
  struct Case {
    const char* field;
    Setter set;
    bool found;
  };
  const Case cases[] = {
      {"client", [](RelayCircuit* c, Socket s) { c->client_socket = s; }, true},
      {"upstream", [](RelayCircuit* c, Socket s) { c->upstream_socket = s; }, true},
      {"udp relay", [](RelayCircuit* c, Socket s) { c->udp_relay_socket = s; }, true},
      {"pna server", [](RelayCircuit* c, Socket s) { c->pna_server_socket = s; }, true},
      {"udp outward", [](RelayCircuit* c, Socket s) { c->udp_outward_socket = s; }, true},
      {"listener", [](RelayCircuit* c, Socket s) { c->listener = s; }, false},
      {"auxiliary", [](RelayCircuit* c, Socket s) { c->auxiliary_listener = s; }, false},
      {"pna client", [](RelayCircuit* c, Socket s) { c->pna_client_socket = s; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.field);
    RelayCircuit* other = obtain_circuit();
    RelayCircuit* c = obtain_circuit();
    other->client_socket = S2;
    k.set(c, S1);
    EXPECT_EQ(circuit_by_socket(S1), k.found ? c : nullptr);
    EXPECT_EQ(circuit_by_socket(S2), other);
    k.set(c, S3);
    EXPECT_EQ(circuit_by_socket(S1), nullptr);
    EXPECT_EQ(circuit_by_socket(S3), k.found ? c : nullptr);
    release_circuit(c);
    EXPECT_EQ(circuit_by_socket(S3), nullptr);
    release_circuit(other);
  }
}

TEST_F(PoolsTest, CircuitByAuxiliaryListenerMatchesOnlyThatField) {
  RelayCircuit* a = obtain_circuit();
  RelayCircuit* b = obtain_circuit();
  a->client_socket = S1;
  b->auxiliary_listener = S1;
  EXPECT_EQ(circuit_by_auxiliary_listener(S1), b);
  EXPECT_EQ(circuit_by_socket(S1), a);
  b->auxiliary_listener = 0;
  EXPECT_EQ(circuit_by_auxiliary_listener(S1), nullptr);
  EXPECT_EQ(circuit_by_auxiliary_listener(0), a);  // the first with no auxiliary listener
}

TEST_F(PoolsTest, EarlierObtainedRecordWinsWhenTwoShareASocket) {
  HttpSession* a = obtain_session();
  HttpSession* b = obtain_session();
  b->client_socket = S1;  // b gets the value first
  a->client_socket = S1;
  EXPECT_EQ(session_by_client_socket(S1), a);
  a->client_socket = S2;
  EXPECT_EQ(session_by_client_socket(S1), b);
  EXPECT_EQ(session_by_client_socket(S2), a);
  a->client_socket = S1;  // back again: a still comes first in the active list
  EXPECT_EQ(session_by_client_socket(S1), a);
  // Recycled, a moves to the tail of the active list and loses its place.
  release_session(a);
  ASSERT_EQ(obtain_session(), a);
  a->client_socket = S1;
  EXPECT_EQ(session_by_client_socket(S1), b);

  RelayCircuit* x = obtain_circuit();
  RelayCircuit* y = obtain_circuit();
  y->client_socket = S2;
  x->udp_relay_socket = S2;
  EXPECT_EQ(circuit_by_socket(S2), x);
  x->udp_relay_socket = S3;
  EXPECT_EQ(circuit_by_socket(S2), y);
  x->pna_server_socket = S2;
  EXPECT_EQ(circuit_by_socket(S2), x);
  // One record holding the value in two fields keeps it when one of them changes.
  x->udp_relay_socket = S2;
  x->pna_server_socket = 0;
  EXPECT_EQ(circuit_by_socket(S2), x);
  x->udp_relay_socket = 0;
  EXPECT_EQ(circuit_by_socket(S2), y);
}

TEST_F(PoolsTest, LookupHandleSearchesSessionsFirstThenCircuits) {
  HttpSession* s1 = obtain_session();
  HttpSession* s2 = obtain_session();
  RelayCircuit* c1 = obtain_circuit();
  RelayCircuit* c2 = obtain_circuit();
  s1->lookup_handle = 11;
  s2->lookup_handle = 12;
  c1->host_lookup_handle = 13;
  c2->host_lookup_handle = 12;

  HttpSession* s = nullptr;
  RelayCircuit* c = nullptr;
  // A relay circuit's handle is found while HTTP sessions are active.
  EXPECT_TRUE(record_by_lookup_handle(13, &s, &c));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(c, c1);
  // A handle held by both: the session.
  EXPECT_TRUE(record_by_lookup_handle(12, &s, &c));
  EXPECT_EQ(s, s2);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(record_by_lookup_handle(11, &s, &c));
  EXPECT_EQ(s, s1);
  EXPECT_FALSE(record_by_lookup_handle(14, &s, &c));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(c, nullptr);
  release_session(s2);
  EXPECT_TRUE(record_by_lookup_handle(12, &s, &c));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(c, c2);
  release_circuit(c2);
  EXPECT_FALSE(record_by_lookup_handle(12, &s, &c));
}

TEST_F(PoolsTest, NextWaitingWalksInOrderAndSurvivesReleaseOfTheCurrent) {
  HttpSession* s[4];
  for (auto& r : s) r = obtain_session();
  s[1]->waiting_for_line = 1;
  s[2]->waiting_for_line = 2;  // sessions wait with exactly 1
  s[3]->waiting_for_line = 1;
  EXPECT_EQ(next_waiting_session(nullptr), s[1]);
  EXPECT_EQ(next_waiting_session(s[1]), s[3]);
  EXPECT_EQ(next_waiting_session(s[3]), nullptr);
  // The dialler closes the session it just handled; the walk goes on behind it.
  HttpSession* first = next_waiting_session(nullptr);
  release_session(first);
  EXPECT_EQ(next_waiting_session(first), s[3]);

  RelayCircuit* c[4];
  for (auto& r : c) r = obtain_circuit();
  c[0]->waiting_for_line = 1;
  c[2]->waiting_for_line = 2;  // circuits wait with any non-zero value
  EXPECT_EQ(next_waiting_circuit(nullptr), c[0]);
  EXPECT_EQ(next_waiting_circuit(c[0]), c[2]);
  EXPECT_EQ(next_waiting_circuit(c[2]), nullptr);
  release_circuit(c[0]);
  release_circuit(c[1]);  // a later free record that still says it is waiting
  c[1]->waiting_for_line = 1;
  EXPECT_EQ(next_waiting_circuit(c[0]), c[2]);
}

TEST_F(PoolsTest, DnsQueriesWalkInOrderAndFindTheFirstNotNewer) {
  DnsQuery* q[3];
  const std::uint32_t times[] = {300, 100, 200};
  for (int i = 0; i < 3; ++i) {
    q[i] = obtain_dns_query();
    q[i]->time = times[i];
  }
  EXPECT_EQ(next_dns_query(nullptr), q[0]);
  EXPECT_EQ(next_dns_query(q[0]), q[1]);
  EXPECT_EQ(next_dns_query(q[2]), nullptr);
  EXPECT_EQ(first_dns_query_not_newer(99), nullptr);
  EXPECT_EQ(first_dns_query_not_newer(100), q[1]);
  EXPECT_EQ(first_dns_query_not_newer(250), q[1]);
  EXPECT_EQ(first_dns_query_not_newer(300), q[0]);
  // Discarding stale records while walking.
  release_dns_query(q[0]);
  EXPECT_EQ(next_dns_query(q[0]), q[1]);
  EXPECT_EQ(first_dns_query_not_newer(300), q[1]);
}

// ---- Counting ----

TEST_F(PoolsTest, DistinctClientsStopAt250) {
  for (int i = 0; i < 300; ++i) {
    HttpSession* s = obtain_session();
    ASSERT_NE(s, nullptr);
    std::snprintf(s->client_address_text.data(), s->client_address_text.size(), "10.0.%d.%d", i / 200, i % 200);
  }
  EXPECT_EQ(count_distinct_clients(), 250);
  EXPECT_EQ(count_distinct_web_clients(), 250);
}

TEST_F(PoolsTest, DistinctClientsCountsEachTextOnceAndSkipsTheDnsCircuit) {
  const char* session_texts[] = {"10.0.0.1", "10.0.0.2", "10.0.0.1", ""};
  for (const char* t : session_texts) put(obtain_session()->client_address_text, t);
  EXPECT_EQ(count_distinct_web_clients(), 2);
  EXPECT_EQ(count_distinct_clients(), 2);

  put(obtain_circuit()->client_address_text, "10.0.0.2");   // already seen
  put(obtain_circuit()->client_address_text, "10.0.0.3");
  put(obtain_circuit()->client_address_text, "10.0.0.30");  // compared exactly, not by prefix
  RelayCircuit* dns = obtain_circuit();
  dns->dns_mark = 1;
  put(dns->client_address_text, "10.0.0.4");
  EXPECT_EQ(count_distinct_clients(), 4);
  EXPECT_EQ(count_distinct_web_clients(), 2);
  dns->dns_mark = 0;
  EXPECT_EQ(count_distinct_clients(), 5);
}

TEST_F(PoolsTest, DistinctClientsStopAt250AcrossSessionsAndCircuits) {
  for (int i = 0; i < 200; ++i)
    std::snprintf(obtain_session()->client_address_text.data(), 32, "10.1.0.%d", i);
  for (int i = 0; i < 100; ++i) {
    RelayCircuit* c = obtain_circuit();
    std::snprintf(c->client_address_text.data(), c->client_address_text.size(), "10.2.0.%d", i);
  }
  EXPECT_EQ(count_distinct_clients(), 250);
  EXPECT_EQ(count_distinct_web_clients(), 200);
}

TEST_F(PoolsTest, ClientsOfARowKindFollowTheirListenersSlot) {
  const Socket smtp = 41000, pop3 = 41001, nntp = 41002, mapping = 41003, socks = 41004,
               pna = 41005, dns_socket = 41006;
  service_table[0].listener = smtp;
  service_table[1].listener = pop3;
  service_table[2].listener = nntp;
  service_table[3].listener = mapping;
  service_table[4].listener = socks;
  service_table[5].listener = pna;
  service_table[6].listener = dns_socket;

  struct Circuit {
    Socket listener;
    int ftp, socks_state, pna_state;
    const char* client;
  };
  const Circuit circuits[] = {
      {smtp, 1, 1, 1, "10.0.0.1"},     // slots 0 to 2 decide by slot alone
      {smtp, 0, 0, 0, "10.0.0.2"},
      {smtp, 0, 0, 0, "10.0.0.2"},
      {pop3, 0, 0, 0, "10.0.0.3"},
      {nntp, 0, 0, 0, "10.0.0.4"},
      {mapping, 1, 1, 1, "10.0.0.5"},  // FTP state before SOCKS before PNA
      {mapping, 0, 0, 0, "10.0.0.6"},  // TCP
      {socks, 0, 2, 1, "10.0.0.7"},    // SOCKS
      {socks, 0, 0, 0, "10.0.0.8"},    // SOCKS slot with no SOCKS state: TCP
      {pna, 0, 0, 3, "10.0.0.9"},      // PNA
      {pna, -1, -1, 0, "10.0.0.10"},   // states below 1 do not count: TCP
  };
  for (const Circuit& k : circuits) {
    RelayCircuit* c = obtain_circuit();
    c->listener = k.listener;
    c->ftp_mapping_state = k.ftp;
    c->socks_state = k.socks_state;
    c->pna_state = k.pna_state;
    put(c->client_address_text, k.client);
  }
  RelayCircuit* dns = obtain_circuit();
  dns->listener = dns_socket;
  dns->client_socket = dns_socket;
  dns->dns_mark = 1;
  put(dns->client_address_text, "10.0.0.99");

  const int expected[9] = {0, 0, 1, 1, 1, 2, 1, 1, 3};  // by row kind 0..8
  for (int kind = 0; kind < 9; ++kind) EXPECT_EQ(count_distinct_clients_of_row_kind(kind), expected[kind]) << kind;

  // The DNS circuit is skipped even when its listener is in no slot.
  service_table[6].listener = 0;
  EXPECT_EQ(count_distinct_clients_of_row_kind(5), 2);
  // Any other circuit whose listener is in no slot ends every count with 0.
  RelayCircuit* stray = obtain_circuit();
  stray->listener = 49999;
  for (int kind = 0; kind < 9; ++kind) EXPECT_EQ(count_distinct_clients_of_row_kind(kind), 0) << kind;
  stray->listener = 0;  // no listener at all is in no slot either
  EXPECT_EQ(count_distinct_clients_of_row_kind(5), 0);
  release_circuit(stray);
  EXPECT_EQ(count_distinct_clients_of_row_kind(5), 2);
}

TEST(ServiceTable, SlotOfListener) {
  service_table = {};
  service_table[0].listener = 41000;
  service_table[102].listener = 41002;
  service_table[50].listener = 41002;
  EXPECT_EQ(slot_of_listener(41000), 0);
  EXPECT_EQ(slot_of_listener(41002), 50);
  EXPECT_EQ(slot_of_listener(41001), -1);
  EXPECT_EQ(slot_of_listener(0), -1);  // idle slots hold 0
  EXPECT_EQ(slot_of_listener(-1), -1);
  service_table = {};
}

// ---- Registration ----

LResult quiet_procedure(Hwnd window, unsigned message, WParam wparam, LParam lparam) {
  return default_window_proc(window, message, wparam, lparam);
}

class RegisterSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_folder_ = current_folder();
    ASSERT_TRUE(set_current_folder(folder_.path().c_str()));
    forget_settings_path();
    testing::write_file(folder_.file("ps.ini"), "[options]\r\nlog=1\r\n");
    ASSERT_TRUE(make_folder(folder_.file("event log").c_str()));
    set_trace_folder(folder_.path());
  }
  void TearDown() override {
    set_current_folder(saved_folder_.c_str());
    forget_settings_path();
  }
  // The texts of events.txt's lines, without their time stamps.
  std::vector<std::string> trace_texts() {
    std::string all = testing::read_file(folder_.file("event log/events.txt"));
    std::vector<std::string> texts;
    std::size_t at = 0;
    while (at < all.size()) {
      std::size_t end = all.find("\r\n", at);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(at, end - at);
      std::size_t colon = line.find(": ");
      texts.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
      at = end + 2;
    }
    return texts;
  }

  testing::TempFolder folder_;
  std::string saved_folder_;
};

TEST_F(RegisterSocketTest, TracesTheRequestedEventsInOrder) {
  struct Case {
    long events;
    const char* trace;
  };
  const Case cases[] = {
      {EVENTS_LISTENER, "FD_READ |FD_WRITE |FD_ACCEPT |FD_CLOSE |"},
      {EVENTS_CONNECTING, "FD_READ |FD_WRITE |FD_CONNECT |FD_CLOSE |"},
      {EVENTS_READ_ACCEPT_CLOSE, "FD_READ |FD_ACCEPT |FD_CLOSE |"},
      {EVENTS_READ_CLOSE, "FD_READ |FD_CLOSE |"},
      {EVENTS_BLOCKED, "FD_WRITE |FD_CLOSE |"},
      {EVENTS_CLOSE, "FD_CLOSE |"},
      {EVENTS_NONE, "No events requested"},
      {FD_CONNECT, "FD_CONNECT |"},
  };
  register_class("PoolsTestWindow", quiet_procedure);  // false when an earlier test registered it
  Hwnd window = create_window("PoolsTestWindow", 0, "");
  ASSERT_NE(window, 0u);
  Socket s = open_stream_socket();
  ASSERT_GT(s, 0);
  std::vector<std::string> expected;
  for (const Case& k : cases) {
    EXPECT_EQ(register_socket(s, window, 2023, k.events), 0) << k.events;
    expected.push_back("Socket " + std::to_string(s) + " " + k.trace);
  }
  close_socket(s);
  destroy_window(window);
  EXPECT_EQ(trace_texts(), expected);
}

TEST_F(RegisterSocketTest, FailureIsReturnedAfterTheTrace) {
  // A descriptor number that was a socket and is closed now.
  Socket s = open_stream_socket();
  ASSERT_GT(s, 0);
  close_socket(s);
  EXPECT_EQ(register_socket(s, 0, 2023, EVENTS_NONE), SOCKET_ERROR);
  EXPECT_EQ(trace_texts(), std::vector<std::string>{"Socket " + std::to_string(s) + " No events requested"});
}

// ---- Release at exit ----

bool is_open(Socket s) {
  SockAddr4 name;
  return socket_name(s, &name) == 0;
}

TEST_F(PoolsTest, ReleaseEverythingClosesSocketsInUseAndEmptiesThePools) {
  Socket client = open_stream_socket(), server = open_stream_socket();
  Socket circuit_client = open_stream_socket(), upstream = open_stream_socket();
  Socket dns_socket = open_datagram_socket();
  Socket data = open_stream_socket(), auxiliary = open_stream_socket();
  for (Socket s : {client, server, circuit_client, upstream, dns_socket, data, auxiliary}) ASSERT_GT(s, 0);

  HttpSession* s = obtain_session();
  s->client_socket = client;
  s->server_socket = server;
  s->data_socket = data;  // not the release's to close
  put(s->client_address_text, "10.0.0.1");
  HttpSession* idle = obtain_session();  // client 0, server -1: nothing to close
  release_session(obtain_session());
  RelayCircuit* c = obtain_circuit();
  c->client_socket = circuit_client;
  c->upstream_socket = upstream;
  c->auxiliary_listener = auxiliary;
  put(c->client_address_text, "10.0.0.2");
  RelayCircuit* dns = obtain_circuit();
  dns->client_socket = dns_socket;
  dns->listener = dns_socket;
  dns->dns_mark = 1;
  release_circuit(obtain_circuit());
  obtain_dns_query();
  release_dns_query(obtain_dns_query());
  (void)idle;

  release_everything();
  EXPECT_FALSE(is_open(client));
  EXPECT_FALSE(is_open(server));
  EXPECT_FALSE(is_open(circuit_client));
  EXPECT_FALSE(is_open(upstream));
  EXPECT_TRUE(is_open(dns_socket));  // the DNS service's own socket
  EXPECT_TRUE(is_open(data));
  EXPECT_TRUE(is_open(auxiliary));
  for (Socket k : {dns_socket, data, auxiliary}) close_socket(k);

  EXPECT_EQ(active_sessions() + free_sessions() + active_circuits() + free_circuits() +
                active_dns_queries() + free_dns_queries(), 0u);
  EXPECT_EQ(first_session(), nullptr);
  EXPECT_EQ(first_circuit(), nullptr);
  EXPECT_EQ(next_dns_query(nullptr), nullptr);
  EXPECT_EQ(count_distinct_clients(), 0);
  EXPECT_EQ(count_distinct_web_clients(), 0);
  EXPECT_EQ(session_by_client_socket(client), nullptr);
  EXPECT_EQ(circuit_by_socket(upstream), nullptr);
  // The pools work again afterwards, from fresh records.
  HttpSession* fresh = obtain_session();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->saved_request[0], 0);
  EXPECT_EQ(active_sessions(), 1u);
}

// A lookup still running when its record is freed would later write its answer into freed
// memory: the release cancels the lookups of every record it frees.
TEST_F(PoolsTest, ReleaseEverythingCancelsLookupsStillRunning) {
  register_class("PoolsTestWindow", quiet_procedure);  // false when an earlier test registered it
  Hwnd window = create_window("PoolsTestWindow", 0, "");
  ASSERT_NE(window, 0u);
  HttpSession* s = obtain_session();
  s->client_socket = INVALID_SOCKET;
  LookupHandle session_lookup = async_get_host_by_name(window, 2024, "127.0.0.1", s->host_entry.data(),
                                                       static_cast<int>(s->host_entry.size()));
  s->lookup_handle = session_lookup;
  RelayCircuit* c = obtain_circuit();
  c->client_socket = INVALID_SOCKET;
  c->upstream_socket = INVALID_SOCKET;
  LookupHandle circuit_lookup = async_get_host_by_name(window, 2024, "127.0.0.1", c->host_lookup_answer.data(),
                                                       static_cast<int>(c->host_lookup_answer.size()));
  c->host_lookup_handle = circuit_lookup;
  // A released circuit keeps its handle; its caller may not have cancelled it.
  RelayCircuit* released = obtain_circuit();
  LookupHandle released_lookup = async_get_host_by_name(window, 2024, "127.0.0.1",
                                                        released->host_lookup_answer.data(),
                                                        static_cast<int>(released->host_lookup_answer.size()));
  released->host_lookup_handle = released_lookup;
  release_circuit(released);
  ASSERT_NE(session_lookup, 0u);
  ASSERT_NE(circuit_lookup, 0u);
  ASSERT_NE(released_lookup, 0u);

  release_everything();
  // Nothing was pumped, so no answer has been delivered: a lookup the release left running is
  // still known and would be cancelled here (which also keeps it from hurting later tests).
  EXPECT_EQ(cancel_async_request(session_lookup), SOCKET_ERROR);
  EXPECT_EQ(cancel_async_request(circuit_lookup), SOCKET_ERROR);
  EXPECT_EQ(cancel_async_request(released_lookup), SOCKET_ERROR);
  destroy_window(window);
}

// ---- The index against the walk ----

// The lookups as the plain walk of an active list.
HttpSession* walk_sessions(const std::function<bool(HttpSession*)>& match) {
  for (HttpSession* s = first_session(); s; s = s->next)
    if (match(s)) return s;
  return nullptr;
}
RelayCircuit* walk_circuits(const std::function<bool(RelayCircuit*)>& match) {
  for (RelayCircuit* c = first_circuit(); c; c = c->next)
    if (match(c)) return c;
  return nullptr;
}

TEST_F(PoolsTest, IndexedLookupsAgreeWithTheWalkOverRandomSteps) {
  std::mt19937 random(20240611);
  std::vector<HttpSession*> all_sessions;   // every record ever obtained, active or free
  std::vector<RelayCircuit*> all_circuits;
  // A narrow value range makes shared values common; it includes 0 and -1.
  auto value = [&] { return static_cast<int>(random() % 12) - 1; };
  auto pick = [&](auto& v) { return v[random() % v.size()]; };

  for (int step = 0; step < 6000; ++step) {
    int action = static_cast<int>(random() % 10);
    if (action == 0 || all_sessions.empty()) {
      HttpSession* s = obtain_session();
      ASSERT_NE(s, nullptr);
      if (std::find(all_sessions.begin(), all_sessions.end(), s) == all_sessions.end()) all_sessions.push_back(s);
    } else if (action == 1 || all_circuits.empty()) {
      RelayCircuit* c = obtain_circuit();
      ASSERT_NE(c, nullptr);
      if (std::find(all_circuits.begin(), all_circuits.end(), c) == all_circuits.end()) all_circuits.push_back(c);
    } else if (action == 2) {
      release_session(pick(all_sessions));  // active or not
    } else if (action == 3) {
      release_circuit(pick(all_circuits));
    } else if (action <= 6) {
      HttpSession* s = pick(all_sessions);  // free records are written too
      switch (random() % 4) {
        case 0: s->client_socket = value(); break;
        case 1: s->server_socket = value(); break;
        case 2: s->data_socket = value(); break;
        default: s->lookup_handle = static_cast<LookupHandle>(value() + 1); break;
      }
    } else {
      RelayCircuit* c = pick(all_circuits);
      switch (random() % 7) {
        case 0: c->client_socket = value(); break;
        case 1: c->upstream_socket = value(); break;
        case 2: c->udp_relay_socket = value(); break;
        case 3: c->udp_outward_socket = value(); break;
        case 4: c->pna_server_socket = value(); break;
        case 5: c->auxiliary_listener = value(); break;
        default: c->host_lookup_handle = static_cast<LookupHandle>(value() + 1); break;
      }
    }

    for (Socket v = -1; v <= 11; ++v) {
      ASSERT_EQ(session_by_client_socket(v), walk_sessions([v](HttpSession* s) { return s->client_socket == v; }))
          << "step " << step << " value " << v;
      ASSERT_EQ(session_by_server_socket(v), walk_sessions([v](HttpSession* s) { return s->server_socket == v; }))
          << "step " << step << " value " << v;
      ASSERT_EQ(session_by_data_socket(v), walk_sessions([v](HttpSession* s) { return s->data_socket == v; }))
          << "step " << step << " value " << v;
      ASSERT_EQ(circuit_by_socket(v), walk_circuits([v](RelayCircuit* c) {
                  return c->client_socket == v || c->upstream_socket == v || c->udp_relay_socket == v ||
                         c->pna_server_socket == v || c->udp_outward_socket == v;
                })) << "step " << step << " value " << v;
      ASSERT_EQ(circuit_by_auxiliary_listener(v),
                walk_circuits([v](RelayCircuit* c) { return c->auxiliary_listener == v; }))
          << "step " << step << " value " << v;
      LookupHandle h = static_cast<LookupHandle>(v + 1);
      HttpSession* want_session = walk_sessions([h](HttpSession* s) { return s->lookup_handle == h; });
      RelayCircuit* want_circuit =
          want_session ? nullptr : walk_circuits([h](RelayCircuit* c) { return c->host_lookup_handle == h; });
      HttpSession* got_session = nullptr;
      RelayCircuit* got_circuit = nullptr;
      ASSERT_EQ(record_by_lookup_handle(h, &got_session, &got_circuit), want_session || want_circuit);
      ASSERT_EQ(got_session, want_session) << "step " << step << " handle " << h;
      ASSERT_EQ(got_circuit, want_circuit) << "step " << step << " handle " << h;
    }
  }
  // Enough records took part for shared values and recycling to be common.
  EXPECT_GT(all_sessions.size(), 20u);
  EXPECT_GT(all_circuits.size(), 20u);
}

}  // namespace
}  // namespace qp

namespace {

// A handler that pumped while holding a record asks this before it looks at the record: the
// exit steps may have freed every record meanwhile.
TEST(PoolRecords, ExistUntilEverythingIsReleased) {
  qp::release_everything();
  qp::HttpSession* s = qp::obtain_session();
  qp::RelayCircuit* c = qp::obtain_circuit();
  ASSERT_TRUE(s && c);
  EXPECT_TRUE(qp::record_exists(s));
  EXPECT_TRUE(qp::record_exists(c));
  qp::release_circuit(c);  // back on the free list: still a record
  EXPECT_TRUE(qp::record_exists(c));
  // Records made at a peak fill several chunks; each is a record, what lies inside one is not.
  std::vector<qp::RelayCircuit*> many;
  for (int i = 0; i < 500; ++i) many.push_back(qp::obtain_circuit());
  for (qp::RelayCircuit* r : many) ASSERT_TRUE(qp::record_exists(r));
  auto inside = reinterpret_cast<const qp::RelayCircuit*>(reinterpret_cast<const char*>(many[250]) + 16);
  EXPECT_FALSE(qp::record_exists(inside));
  EXPECT_FALSE(qp::record_exists(reinterpret_cast<const qp::RelayCircuit*>(s)));
  qp::release_everything();
  EXPECT_FALSE(qp::record_exists(s));
  EXPECT_FALSE(qp::record_exists(c));
  EXPECT_FALSE(qp::record_exists(many[499]));
  EXPECT_FALSE(qp::record_exists(static_cast<const qp::RelayCircuit*>(nullptr)));
}

// After a peak the records' chunks go back to the system: one none of whose records was taken
// for a whole period is dropped, its records leave the free list, and a pointer into it names
// no record (and reads as one not in use). The pool makes records there again when it needs them.
TEST(PoolRecords, ChunksUnusedForAWholePeriodGoBackAndAreMadeAgainWhenNeeded) {
  qp::release_everything();
  qp::test_clock::freeze(true);
  auto period = [] {
    qp::test_clock::advance(qp::SPARE_TRIM_PERIOD_MS + 10);
    qp::pump_messages();
  };
  std::vector<qp::RelayCircuit*> peak;
  for (int i = 0; i < 1000; ++i) {
    peak.push_back(qp::obtain_circuit());
    std::snprintf(peak.back()->client_address_text.data(), 256, "10.0.%d.%d", i / 256, i % 256);
  }
  EXPECT_EQ(qp::count_distinct_clients(), qp::MAX_COUNTED_CLIENTS);
  for (qp::RelayCircuit* c : peak) qp::release_circuit(c);
  EXPECT_EQ(qp::free_circuits(), 1000u);
  period();
  EXPECT_EQ(qp::free_circuits(), 1000u) << "taken during the period: kept for another";
  period();
  std::size_t kept = qp::free_circuits();
  EXPECT_LT(kept, 200u) << "only the chunk new records come from is left";
  int dropped = 0;
  for (qp::RelayCircuit* c : peak) {
    if (qp::record_exists(c)) continue;
    ++dropped;
    EXPECT_EQ(c->in_use, 0);
    EXPECT_EQ(c->memory_handle, nullptr);
  }
  EXPECT_EQ(static_cast<std::size_t>(dropped), 1000u - kept);
  // The next peak is served from the same chunks, made anew.
  std::vector<qp::RelayCircuit*> again;
  for (int i = 0; i < 1000; ++i) {
    again.push_back(qp::obtain_circuit());
    ASSERT_TRUE(again.back());
    EXPECT_TRUE(qp::record_exists(again.back()));
    again.back()->client_socket = 50000 + i;
  }
  EXPECT_EQ(qp::active_circuits(), 1000u);
  EXPECT_EQ(qp::circuit_by_socket(50000 + 777), again[777]);
  std::sort(again.begin(), again.end());
  EXPECT_EQ(std::unique(again.begin(), again.end()), again.end());
  for (qp::RelayCircuit* c : again) c->client_socket = qp::INVALID_SOCKET;
  qp::release_everything();
  qp::test_clock::reset();
}

}  // namespace
