// The DNS proxy: the question reader and answer matcher on their own, then the proxy with two
// local name servers: forwarding to both, one answer per query, the own name, answers from
// strangers, the 300-second purge, "usedns" read at every query, and bad datagrams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "dialup/dialler.h"
#include "services/relay_engine.h"
#include "platform/clock.h"
#include "services/dns_message.h"
#include "services/dns_proxy.h"
#include "services_fixture.h"

using namespace qp;
using qp::testing::ServicesTest;
using qp::testing::UdpPeer;

namespace {

// Takes ints so that values above 127, such as 0xC0, can stand in the braces without a narrowing
// error. Zero bytes are kept, which a plain C string would end at.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Each label becomes a length byte and its text, and a zero byte ends the name: "web.test" gives 3
// web 4 test 0. Empty labels are skipped, so a trailing dot adds nothing and "" gives the root
// name, a lone zero. Label lengths are not checked; above 63 the byte would no longer mean a plain
// label.
std::string wire_name(const std::string& dotted) {
  std::string out;
  std::size_t start = 0;
  while (start <= dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    if (dot > start) {
      out.push_back(static_cast<char>(dot - start));
      out += dotted.substr(start, dot - start);
    }
    start = dot + 1;
  }
  return out + std::string(1, 0);
}

const std::string OPT_RECORD = bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});  // EDNS, as dig sends

// A query as clients send it: recursion desired, one question, EDNS when asked for.
std::string query(int id, const std::string& name, int type = 1, bool edns = true) {
  // The last header byte counts the additional records, so it has to be 1 exactly when OPT_RECORD
  // is appended. Identifier and type go out high byte first: 0x1234 becomes 0x12, 0x34.
  return bytes({id >> 8, id & 255, 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, edns ? 1 : 0}) + wire_name(name) +
         bytes({type >> 8, type & 255, 0, 1}) + (edns ? OPT_RECORD : "");
}

// The answer a server gives: the question echoed, one A record, and its own OPT record.
std::string answer_to(const std::string& q, std::uint8_t last_octet) {
  // Parsed only for `question.end`, the offset just past the question, so that the echo leaves out
  // the query's own OPT record. The result is not checked: `q` must be a readable query.
  DnsQuestion question;
  char text[DNS_NAME_TEXT_SIZE];
  read_dns_question(reinterpret_cast<const unsigned char*>(q.data()), static_cast<int>(q.size()), &question, text,
                    sizeof text);
  // 0x81 0x80 marks a response with recursion desired and available. The counts are one question,
  // one answer, no authority and one additional record, the last holding even when the query came
  // without EDNS.
  std::string a = q.substr(0, 2) + bytes({0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 1}) +
                  q.substr(DNS_HEADER_LENGTH, question.end - DNS_HEADER_LENGTH);
  // 0xC0 12 is a compression pointer to offset 12, where the question's name starts right after
  // the header. Then come type A, class IN, 60 seconds to live and the address 10.0.0.last_octet;
  // the octet lets a test tell which answer arrived.
  return a + bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, last_octet}) + OPT_RECORD;
}

bool matches(const std::string& q, const std::string& a) {
  return dns_answer_matches(reinterpret_cast<const unsigned char*>(q.data()), static_cast<int>(q.size()),
                            reinterpret_cast<const unsigned char*>(a.data()), static_cast<int>(a.size()));
}

TEST(DnsMessage, QuestionsAreReadInsideTheirBounds) {
  // A whole 12-byte header announcing one question, so most cases below differ only in what
  // follows it.
  std::string header = bytes({0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  // `text` is compared only where `ok` is true; for a refused message the buffer's content is left
  // open.
  struct Case {
    const char* what;
    std::string message;
    bool ok;
    const char* text;
  } cases[] = {
      {"empty", "", false, ""},
      {"one byte", bytes({7}), false, ""},
      {"header only", header, false, ""},
      {"13 bytes", header + bytes({0}), false, ""},
      {"root", header + bytes({0, 0, 1, 0, 1}), true, ""},
      {"a name", header + wire_name("Quellport") + bytes({0, 1, 0, 1}), true, "Quellport"},
      {"two labels", header + wire_name("www.web.test") + bytes({0, 28, 0, 1}), true, "www.web.test"},
      {"label past the end", header + bytes({20, 'a', 'b'}), false, ""},
      {"no type", header + wire_name("web.test"), false, ""},
      {"pointer to itself", header + bytes({0xC0, 12, 0, 1, 0, 1}), true, ""},
      {"cut pointer", header + bytes({0xC0}), false, ""},
      {"reserved label", header + bytes({0x40, 'a', 0, 0, 1, 0, 1}), false, ""},
      {"name too long", header + [] { std::string n; for (int i = 0; i < 5; ++i) n += bytes({63}) + std::string(63, 'x'); return n + bytes({0, 0, 1, 0, 1}); }(), false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DnsQuestion q;
    char text[DNS_NAME_TEXT_SIZE];
    // The length passed is the message's true size, so a label of 20 with two bytes behind it must
    // be refused. The pointer to itself sits at offset 12 and names offset 12: reading it has to
    // end, with an empty text. Five labels of 63 make 320 bytes, over the 255 a DNS name may have.
    EXPECT_EQ(read_dns_question(reinterpret_cast<const unsigned char*>(k.message.data()),
                                static_cast<int>(k.message.size()), &q, text, sizeof text),
              k.ok);
    if (k.ok) EXPECT_STREQ(text, k.text);
  }
  // A short text buffer is never written past.
  std::string long_name = query(1, std::string(60, 'a') + "." + std::string(60, 'b'));
  DnsQuestion q;
  char small[8];
  // The name has 121 characters and the buffer 8: reading still succeeds, and the text is cut to 7
  // characters plus the terminator.
  EXPECT_TRUE(read_dns_question(reinterpret_cast<const unsigned char*>(long_name.data()),
                                static_cast<int>(long_name.size()), &q, small, sizeof small));
  EXPECT_EQ(std::strlen(small), 7u);
}

TEST(DnsMessage, AnAnswerMatchesByIdentifierAndQuestionOnly) {
  std::string q = query(0x1234, "web.test");
  EXPECT_TRUE(matches(q, answer_to(q, 1)));                          // both carry EDNS records
  // The client sent no EDNS record and the answer carries one; with the identifier patched to 7
  // they still match, so additional records play no part.
  EXPECT_TRUE(matches(query(7, "web.test", 1, false), answer_to(q, 1).replace(0, 2, bytes({0, 7}))));
  std::string upper = answer_to(q, 1);
  // Offset 12 holds the length byte 3, so offset 13 is the first letter of "web".
  upper[13] = 'W';  // servers may answer in another case
  EXPECT_TRUE(matches(q, upper));
  EXPECT_FALSE(matches(q, answer_to(query(0x1235, "web.test"), 1)));  // another identifier
  EXPECT_FALSE(matches(q, answer_to(query(0x1234, "web.tess"), 1)));  // another name
  EXPECT_FALSE(matches(q, answer_to(query(0x1234, "web.test", 28), 1)));  // another type
  // The identifier and question are equal here; what is absent is the response bit, the top bit of
  // the third byte.
  EXPECT_FALSE(matches(q, q));  // a query is no answer
  // Thirteen bytes are the header and the first length byte, so there is no whole question to
  // compare.
  EXPECT_FALSE(matches(q, q.substr(0, 13)));
}

TEST(DnsMessage, TheOwnNameIsAnsweredAsANameServerWould) {
  unsigned char out[DNS_OWN_ANSWER_LIMIT];
  // inet_addr gives network byte order, so the address lies in memory as 192, 168, 1, 5, the order
  // expected in the record below.
  std::uint32_t address = inet_addr("192.168.1.5");
  for (int type : {1, 255, 28, 15}) {
    SCOPED_TRACE(type);
    std::string q = query(0xBEEF, "QuellPort", type);
    int n = build_own_name_answer(reinterpret_cast<const unsigned char*>(q.data()), static_cast<int>(q.size()), address,
                                  out, sizeof out);
    std::string a(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    // Types 1 (A) and 255 (ANY) get the address. 28 (AAAA) and 15 (MX) get a reply without error
    // and with no records, which tells a resolver that the name exists but has nothing of that
    // type.
    bool answered = type == 1 || type == 255;
    std::string question = wire_name("QuellPort") + bytes({type >> 8, type & 255, 0, 1});
    // The query carries an OPT record, yet the reply's additional count is 0 and nothing follows
    // the answer. The question comes back in the case it was asked in.
    std::string expected = bytes({0xBE, 0xEF, 0x81, 0x80, 0, 1, 0, answered ? 1 : 0, 0, 0, 0, 0}) + question;
    // The name is written out again instead of a pointer to offset 12, with 15 seconds to live.
    if (answered) expected += wire_name("QuellPort") + bytes({0, 1, 0, 1, 0, 0, 0, 15, 0, 4, 192, 168, 1, 5});
    EXPECT_EQ(a, expected);
    EXPECT_TRUE(matches(q, a));  // what a stub resolver checks
  }
  EXPECT_TRUE(is_own_name("QUELLPORT"));
  EXPECT_TRUE(is_own_name("quellport."));
  EXPECT_FALSE(is_own_name("quellport.lan"));
}

// --- the proxy ------------------------------------------------------------------------------

class Dns : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    setenv("QUELLPORT_ADDRESSES", "127.0.0.1", 1);  // the outward socket on loopback
    // Queries an earlier test left unanswered would be purged with this test's.
    while (DnsQuery* q = next_dns_query(nullptr)) release_dns_query(q);
    // A port found free can be taken before it is bound, so a failed attempt stops everything and
    // tries again with new ports, up to five times. Both servers need the same port on different
    // loopback addresses, because "dnsext" is one setting for the two.
    for (int attempt = 0; attempt < 5 && !started(); ++attempt) {
      upstream_port_ = free_udp_port();
      primary_ = std::make_unique<UdpPeer>("127.0.0.2", upstream_port_);
      secondary_ = std::make_unique<UdpPeer>("127.0.0.3", upstream_port_);
      port_ = free_udp_port();
      set("ProxyServices", "usedns", 1);
      set("ProxyServices", "dnsint", port_);
      set("ProxyServices", "dnsext", upstream_port_);
      start_all_services();
      if (!started()) halt_everything();
    }
    // A fatal failure in SetUp keeps gtest from running the test body, which relies on slot 4
    // having a listener.
    ASSERT_TRUE(started());
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the variable would otherwise reach later
    // tests.
    unsetenv("QUELLPORT_ADDRESSES");
    ServicesTest::TearDown();
  }
  bool started() const {
    // `primary_` is tested first because both pointers are still empty before the first attempt;
    // they are filled together, so one test covers both.
    return primary_ && primary_->bound() && secondary_->bound() && service_table[4].dns_flag && service_table[4].listener;
  }
  // The query as each server received it.
  bool both_servers_get(const std::string& expected) {
    // Takes one datagram from each server and leaves later ones in the socket. A leftover from an
    // earlier step would therefore be read first and fail the comparison.
    std::string at_primary, at_secondary;
    bool ok = pump_until([&] {
      if (at_primary.empty()) primary_->receive(&at_primary);
      if (at_secondary.empty()) secondary_->receive(&at_secondary);
      return !at_primary.empty() && !at_secondary.empty();
    });
    return ok && at_primary == expected && at_secondary == expected;
  }
  // What a client receives within a short while.
  std::vector<std::string> replies(UdpPeer& client, int ms = 150) {
    std::vector<std::string> got;
    // The condition never becomes true, so the pump runs for the full `ms`. Stopping at the first
    // reply would hide a second one, and an empty result would prove nothing.
    pump_until([&] {
      std::string d;
      while (client.receive(&d)) got.push_back(d);
      return false;
    }, ms);
    return got;
  }
  void answer_from(UdpPeer& server, const std::string& q, std::uint8_t octet) {
    // Sent from the server's own socket, so the datagram's source address and port are those of
    // `server`, which is what the proxy judges it by.
    server.send_to(proxy_outward_port(), answer_to(q, octet));
  }
  int proxy_outward_port() {
    // Looked up at each call, so it follows the circuit when the service has moved. The service
    // must be listening, as the circuit is used without a check.
    RelayCircuit* c = circuit_by_socket(service_table[4].listener);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(c->upstream_socket, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  int port_ = 0;
  int upstream_port_ = 0;
  std::unique_ptr<UdpPeer> primary_, secondary_;
};

TEST_F(Dns, AQueryGoesToBothServersAndItsClientGetsOneAnswer) {
  UdpPeer client("127.0.0.1");
  // The first round sends an EDNS record, the second none; the second also shows that the circuit
  // goes on after an answer.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string q = query(0x100 + round, "web.test", 1, round == 0);
    client.send_to(port_, q);
    ASSERT_TRUE(both_servers_get(q));  // unchanged, to both
    answer_from(*secondary_, q, 3);    // the first answer wins, whichever server it comes from
    answer_from(*primary_, q, 2);
    std::vector<std::string> got = replies(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], answer_to(q, 3));  // passed on unchanged
  }
  // The first answer released the query, so the second found nothing to match and left nothing
  // behind.
  EXPECT_EQ(active_dns_queries(), 0u);
  EXPECT_TRUE(has_line(" DNS enquiry for web.test", CAT_DNS));
  EXPECT_TRUE(has_line(" DNS connecting to 127.0.0.2", CAT_DNS));
}

TEST_F(Dns, TwoClientsWithOneQuestionEachGetTheirOwnAnswer) {
  UdpPeer first("127.0.0.1"), second("127.0.0.4");
  // The questions are equal and only the identifiers differ. The answers come in reverse order, so
  // pairing them by arrival would give each client the other's.
  std::string q1 = query(0xAAAA, "web.test"), q2 = query(0xBBBB, "web.test");
  first.send_to(port_, q1);
  ASSERT_TRUE(both_servers_get(q1));
  second.send_to(port_, q2);
  ASSERT_TRUE(both_servers_get(q2));
  answer_from(*primary_, q2, 22);
  answer_from(*primary_, q1, 11);
  std::vector<std::string> a1 = replies(first), a2 = replies(second);
  ASSERT_EQ(a1.size(), 1u);
  ASSERT_EQ(a2.size(), 1u);
  EXPECT_EQ(a1[0], answer_to(q1, 11));
  EXPECT_EQ(a2[0], answer_to(q2, 22));
}

TEST_F(Dns, AnswersFromAnyoneButTheServersAreDropped) {
  UdpPeer client("127.0.0.1");
  std::string q = query(0x4242, "bank.test");
  client.send_to(port_, q);
  ASSERT_TRUE(both_servers_get(q));
  // The right address at another port, and another local address at the right port.
  UdpPeer other_port("127.0.0.2"), other_host("127.0.0.9", upstream_port_);
  // Both forged answers carry the right identifier and question, so only their source can get them
  // dropped.
  answer_from(other_port, q, 66);
  answer_from(other_host, q, 66);
  EXPECT_TRUE(replies(client).empty());
  // The query has to survive the strangers' answers, or the real one would find no match.
  answer_from(*primary_, q, 2);
  std::vector<std::string> got = replies(client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], answer_to(q, 2));
}

TEST_F(Dns, TheOwnNameIsAnsweredHereInAnyCase) {
  UdpPeer client("127.0.0.1");
  std::string q = query(0x0707, "QUELLPORT");
  client.send_to(port_, q);
  std::vector<std::string> got = replies(client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(matches(q, got[0]));
  // The last ten bytes are the time to live (15), the address length (4) and 127.0.0.1.
  EXPECT_EQ(got[0].substr(got[0].size() - 10), bytes({0, 0, 0, 15, 0, 4, 127, 0, 0, 1}));
  std::string forwarded;
  // replies() has already pumped its full time, so a forwarded copy would be waiting here by now.
  EXPECT_FALSE(primary_->receive(&forwarded));
  EXPECT_EQ(active_dns_queries(), 0u);
}

TEST_F(Dns, UsednsIsReadAtEveryQuery) {
  UdpPeer client("127.0.0.1");
  set("ProxyServices", "usedns", 0);
  client.send_to(port_, query(1, "web.test"));
  EXPECT_TRUE(replies(client).empty());
  EXPECT_TRUE(has_line(" DNS request refused", CAT_ERROR));
  std::string forwarded;
  EXPECT_FALSE(primary_->receive(&forwarded));
  client.send_to(port_, query(2, "quellport"));  // the own name still
  EXPECT_EQ(replies(client).size(), 1u);
  set("ProxyServices", "usedns", 1);
  std::string q = query(3, "web.test");
  client.send_to(port_, q);
  EXPECT_TRUE(both_servers_get(q));
}

TEST_F(Dns, UnansweredQueriesArePurgedAfter300Seconds) {
  // Frozen before the first query, so that ages depend on the advances alone and the 299 and 300
  // second edges are exact.
  test_clock::freeze(true);
  UdpPeer client("127.0.0.1");
  std::string old_query = query(0x0101, "slow.test");
  client.send_to(port_, old_query);
  ASSERT_TRUE(both_servers_get(old_query));
  EXPECT_EQ(active_dns_queries(), 1u);
  test_clock::advance(299 * 1000);
  std::string q = query(0x0202, "web.test");
  client.send_to(port_, q);
  ASSERT_TRUE(both_servers_get(q));
  EXPECT_EQ(active_dns_queries(), 2u);  // 299 seconds: still there
  // The first query is now 300 seconds old and the second 1 second. With the third added, a count
  // of 2 means that only the first was dropped.
  test_clock::advance(1000);
  q = query(0x0303, "web.test");
  client.send_to(port_, q);
  ASSERT_TRUE(both_servers_get(q));
  EXPECT_EQ(active_dns_queries(), 2u);  // the first has gone
  // A late answer from a real server finds no query any more and is not passed on.
  answer_from(*primary_, old_query, 1);
  EXPECT_TRUE(replies(client).empty());
  test_clock::reset();
}

// What would close the DNS circuit (here a failed dial for a parked query) drops its query only:
// the circuit stays with its service and the next query is read.
TEST_F(Dns, AFailedDialDropsTheParkedQueryAndTheServiceGoesOn) {
  RelayCircuit* c = circuit_by_socket(service_table[4].listener);
  ASSERT_NE(c, nullptr);
  register_service_socket(c->client_socket, EVENTS_NONE);  // as while a query is parked
  c->waiting_for_line = 1;
  fail_waiting_requests();
  EXPECT_EQ(c->in_use, 1);
  EXPECT_EQ(c->waiting_for_line, 0);
  EXPECT_EQ(circuit_by_socket(service_table[4].listener), c);
  UdpPeer client("127.0.0.1");
  std::string q = query(0x6161, "web.test");
  client.send_to(port_, q);
  // The socket was registered for no events above, so hearing this query shows that reading was
  // switched on again.
  EXPECT_TRUE(both_servers_get(q));
}

TEST_F(Dns, AfterAFailedMoveTheNextMoveHearsQueriesAgain) {
  // Holds its port for the whole test, so the move onto it cannot bind.
  UdpPeer taken("127.0.0.1");
  ASSERT_TRUE(taken.bound());
  EXPECT_EQ(move_service(4, port_, taken.port()), 0);
  EXPECT_EQ(service_table[4].listener, 0);
  EXPECT_EQ(active_circuits(), 0u);  // its circuit went with its socket
  int next = free_udp_port();
  // The slot has no listener or circuit at this point, so the move has to build both anew, with
  // the new circuit marked for DNS.
  ASSERT_EQ(move_service(4, taken.port(), next), 1);
  port_ = next;
  RelayCircuit* c = circuit_by_socket(service_table[4].listener);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dns_mark, 1);
  UdpPeer client("127.0.0.1");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string q = query(0x7100 + round, "web.test");
    client.send_to(port_, q);
    ASSERT_TRUE(both_servers_get(q));
    answer_from(*primary_, q, 7);
    std::vector<std::string> got = replies(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], answer_to(q, 7));
  }
}

TEST_F(Dns, BadDatagramsLeaveTheSocketReading) {
  UdpPeer client("127.0.0.1");
  std::string header = bytes({0, 9, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
  // header. The empty string goes out as a datagram of length zero, which must not be taken for a
  // closed connection.
  for (const std::string& bad : {std::string(), bytes({1}), header, header + bytes({0}), std::string(65507, 'x'),
                                 header + bytes({0xC0, 12, 0xC0, 12, 0, 1}), header + bytes({63, 'a'})}) {
    SCOPED_TRACE(bad.size());
    client.send_to(port_, bad);
    std::string q = query(0x5151, "after.test");
    client.send_to(port_, q);
    std::string at_primary;
    // Keeps the latest datagram only, so anything forwarded for the bad one before it does no
    // harm. For the same reason the client's last reply is the one compared.
    ASSERT_TRUE(pump_until([&] {
      std::string d;
      while (primary_->receive(&d)) at_primary = d;
      return at_primary == q;
    }));
    answer_from(*primary_, q, 5);
    std::vector<std::string> got = replies(client);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), answer_to(q, 5));
    std::string d;
    // Empties the second server's socket, so that its unread copies do not pile up over the
    // rounds.
    while (secondary_->receive(&d)) {
    }
  }
}

}  // namespace
