// POP3 mailbox choice and what is answered before USER; FTP mappings: the login and what is
// answered before it, the reply reader, PASV and PORT rewriting through data circuits, and the
// bad lines that end a circuit.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "platform/clock.h"
#include "services/line_reader.h"
#include "services/port_mappings.h"
#include "services/relay.h"
#include "services/relay_engine.h"
#include "services_fixture.h"

using namespace qp;
using qp::testing::Listener;
using qp::testing::Peer;
using qp::testing::ServicesTest;

namespace {

class Protocols : public ServicesTest {
 protected:
  // Reads from `p` until `got` ends with `tail` (or the peer ends).
  bool read_until(Peer& p, std::string& got, const std::string& tail) {
    return pump_until([&] {
      bool open = p.read_some(got);
      return (got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0) || !open;
    });
  }
  bool read_end(Peer& p, std::string& got) {
    return pump_until([&] { return !p.read_some(got); });
  }
  // A client that greets the proxy's greeting with QUIT: what it gets before the end.
  std::string quit_at_once(int port) {
    Peer quitting = Peer::connect_to(port);
    std::string got;
    EXPECT_TRUE(read_until(quitting, got, "\r\n"));
    EXPECT_TRUE(quitting.send_all(this, "QUIT\r\n"));
    got.clear();
    EXPECT_TRUE(read_end(quitting, got));
    return got;
  }
};

class Pop3 : public Protocols {
 protected:
  void SetUp() override {
    Protocols::SetUp();
    local_ = free_port();
    set("pop3", "use", 1);
    set("pop3", "locport", local_);
    set("pop3", "gwuser0", "alice");
    set("pop3", "gateway0", "127.0.0.1");
    set("pop3", "gwport0", box_a_.port());
    set("pop3", "gwuser1", "Bob@Example");
    set("pop3", "gateway1", "127.0.0.1");
    set("pop3", "gwport1", box_b_.port());
    start_all_services();
    ASSERT_NE(service_table[1].listener, 0);
  }
  int local_ = 0;
  Listener box_a_, box_b_;
};

TEST_F(Pop3, UserPicksTheMailboxInAnyCaseAndIsSentAsWritten) {
  struct Case {
    const char* line;
    int box;  // 0 a, 1 b
    const char* sent;
  };
  const Case cases[] = {
      {"USER alice\r\n", 0, "USER alice\r\n"},
      {"user ALICE\r\n", 0, "USER ALICE\r\n"},
      {"UsEr bob@example extra\r\n", 1, "USER bob@example\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    Peer client = Peer::connect_to(local_);
    std::string got;
    ASSERT_TRUE(read_until(client, got, "\r\n"));
    EXPECT_EQ(got, "+OK POP3 server ready\r\n");
    ASSERT_TRUE(client.send_all(this, k.line));
    Listener& box = k.box == 0 ? box_a_ : box_b_;
    Peer server;
    ASSERT_TRUE(pump_until([&] { server = box.accept_one(); return server.valid(); }));
    // The greeting in two pieces: answered after the second.
    ASSERT_TRUE(server.send_all(this, "+OK"));
    pump_for(30);
    std::string at_server;
    server.read_some(at_server);
    EXPECT_EQ(at_server, "");
    ASSERT_TRUE(server.send_all(this, " hello\r\n"));
    ASSERT_TRUE(read_until(server, at_server, "\r\n"));
    EXPECT_EQ(at_server, k.sent);
    // The server's greeting is not passed on; its answer to USER is.
    ASSERT_TRUE(server.send_all(this, "+OK send PASS\r\n"));
    got.clear();
    ASSERT_TRUE(read_until(client, got, "\r\n"));
    EXPECT_EQ(got, "+OK send PASS\r\n");
    ASSERT_TRUE(client.send_all(this, "PASS x\r\n"));
    at_server.clear();
    ASSERT_TRUE(read_until(server, at_server, "\r\n"));
    EXPECT_EQ(at_server, "PASS x\r\n");
  }
}

TEST_F(Pop3, BadFirstLinesAndUnknownUsersEndTheCircuit) {
  struct Case {
    const char* line;
    const char* reply;  // to the client before the end
  };
  const Case cases[] = {
      {"USER\r\n", "500 Unknown command\r\n"},
      {"USER bob\r\n", ""},  // no mailbox: "bob" is not "Bob@Example"
      {"USER alice@x\r\n", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    status_list().clear();
    Peer client = Peer::connect_to(local_);
    std::string got;
    ASSERT_TRUE(read_until(client, got, "\r\n"));
    got.clear();
    ASSERT_TRUE(client.send_all(this, k.line));
    EXPECT_TRUE(read_end(client, got));
    EXPECT_EQ(got, k.reply);
    if (!*k.reply) {
      EXPECT_TRUE(has_line(" Error no external host set...", CAT_ERROR));
    }
    EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
  }
}

// A client that asks first (CAPA, STLS, AUTH) is answered and stays; its USER, sent with PASS in
// one block, then logs it in, and PASS follows the proxy's USER to the server.
TEST_F(Pop3, CommandsBeforeUserAreAnsweredAndTheLoginFollows) {
  const std::string capabilities = "+OK Capability list follows\r\nUSER\r\n.\r\n";
  struct Step {
    std::vector<std::string> pieces;
    std::string reply;
  };
  const Step steps[] = {
      {{"CAPA\r\n"}, capabilities},
      {{"STLS\r\n"}, "-ERR Unknown command\r\n"},
      {{"AUTH\r\n"}, "-ERR Unknown command\r\n"},
      {{"ca", "pa\r\n"}, capabilities},  // a line in two pieces is one line
  };
  Peer client = Peer::connect_to(local_);
  std::string got;
  ASSERT_TRUE(read_until(client, got, "\r\n"));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.pieces[0]);
    for (const std::string& piece : step.pieces) {
      ASSERT_TRUE(client.send_all(this, piece));
      pump_for(10);
    }
    got.clear();
    ASSERT_TRUE(read_until(client, got, step.reply.substr(step.reply.size() - 3)));
    EXPECT_EQ(got, step.reply);
  }
  ASSERT_TRUE(client.send_all(this, "USER alice\r\nPASS x\r\n"));
  Peer server;
  ASSERT_TRUE(pump_until([&] { server = box_a_.accept_one(); return server.valid(); }));
  ASSERT_TRUE(server.send_all(this, "+OK hello\r\n"));
  std::string at_server;
  ASSERT_TRUE(read_until(server, at_server, "PASS x\r\n"));
  EXPECT_EQ(at_server, "USER alice\r\nPASS x\r\n");
  // QUIT before USER is answered and ends the connection.
  EXPECT_EQ(quit_at_once(local_), "+OK Bye\r\n");
}

TEST_F(Pop3, AServerThatDoesNotGreetWithOkIsLeft) {
  Peer client = Peer::connect_to(local_);
  std::string got;
  ASSERT_TRUE(read_until(client, got, "\r\n"));
  ASSERT_TRUE(client.send_all(this, "USER alice\r\n"));
  Peer server;
  ASSERT_TRUE(pump_until([&] { server = box_a_.accept_one(); return server.valid(); }));
  ASSERT_TRUE(server.send_all(this, "-ERR go away\r\n"));
  got.clear();
  EXPECT_TRUE(read_end(client, got));
  EXPECT_EQ(got, "");
}

TEST_F(Pop3, MailboxListStopsAtTheFirstGap) {
  delete_section("pop3");
  set("pop3", "use", 1);
  set("pop3", "locport", local_);
  set("pop3", "gwuser0", "alice");
  set("pop3", "gateway0", "127.0.0.1");
  set("pop3", "gwport0", box_a_.port());
  set("pop3", "gwuser2", "carol");
  set("pop3", "gateway2", "127.0.0.1");
  set("pop3", "gwport2", box_b_.port());
  Peer client = Peer::connect_to(local_);
  std::string got;
  ASSERT_TRUE(read_until(client, got, "\r\n"));
  ASSERT_TRUE(client.send_all(this, "USER carol\r\n"));
  got.clear();
  EXPECT_TRUE(read_end(client, got));
  EXPECT_TRUE(has_line(" Error no external host set...", CAT_ERROR));
}

// Replies a line at a time: a multi-line reply ends only at the line that starts with its code
// and a space, whatever the lines between start with.
TEST(FtpReplyReader, RepliesEndAtTheLineWithTheirCodeAndASpace) {
  struct Case {
    std::vector<const char*> lines;
    int code;  // of the last line; every earlier one gives -1
    const char* rest;
  };
  const Case cases[] = {
      {{"220 ready\r\n"}, 220, "ready\r\n"},
      {{"220\r\n"}, 220, "\r\n"},
      {{"220-first\r\n", "220 last\r\n"}, 220, "last\r\n"},
      {{"220-Welcome\r\n", "no code on this line\r\n", "220 ready\r\n"}, 220, "ready\r\n"},
      {{"220-Welcome\r\n", "220-more\r\n", "  220 indented\r\n", "230 another code\r\n", "220 end\r\n"}, 220, "end\r\n"},
      {{"421-going\r\n", "421\r\n"}, 421, "\r\n"},
      {{"227 Entering Passive Mode (1,2,3,4,5,6)\r\n"}, 227, "Entering Passive Mode (1,2,3,4,5,6)\r\n"},
      {{"  530   no\n"}, 530, "no\n"},
      {{"hello\r\n"}, -2, nullptr},
      {{"22\r\n"}, -2, nullptr},
  };
  RelayCircuit* c = obtain_relay_circuit();
  ASSERT_NE(c, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lines.back());
    for (std::size_t i = 0; i < k.lines.size(); ++i) {
      const char* rest = nullptr;
      int code = ftp_reply_line(c, k.lines[i], static_cast<int>(std::strlen(k.lines[i])), &rest);
      if (i + 1 < k.lines.size()) {
        EXPECT_EQ(code, -1) << k.lines[i];
        continue;
      }
      EXPECT_EQ(code, k.code);
      if (k.rest) {
        EXPECT_STREQ(rest, k.rest);
      }
    }
    EXPECT_EQ(c->reply_code, 0) << "nothing left open";
  }
  release_circuit(c);
}

class FtpMapping : public Protocols {
 protected:
  void SetUp() override {
    Protocols::SetUp();
    local_ = free_port();
    set("services", "gateway0", "127.0.0.1");
    set("services", "locport0", local_);
    set("services", "gwport0", server_.port());
    set("services", "use0", 1);
    set("services", "ftp0", 1);
    start_all_services();
    ASSERT_NE(service_table[3].listener, 0);
    ASSERT_EQ(service_table[3].ftp_flag, 1);
  }
  // Logs a client in through the mapping; the control connection's two ends.
  void login(Peer& client, Peer& server, const std::string& user_line = "USER anna@127.0.0.1\r\n") {
    client = Peer::connect_to(local_);
    std::string got;
    ASSERT_TRUE(read_until(client, got, "\r\n"));
    ASSERT_EQ(got, "220 FTP service ready\r\n");
    ASSERT_TRUE(client.send_all(this, user_line));
    ASSERT_TRUE(pump_until([&] { server = server_.accept_one(); return server.valid(); }));
    ASSERT_TRUE(server.send_all(this, "220 hi\r\n"));
    std::string at_server;
    ASSERT_TRUE(read_until(server, at_server, "\r\n"));
    ASSERT_EQ(at_server, "USER anna\r\n");
    ASSERT_TRUE(server.send_all(this, "331 password\r\n"));
    got.clear();
    ASSERT_TRUE(read_until(client, got, "\r\n"));
    ASSERT_EQ(got, "331 password\r\n");
  }
  int local_ = 0;
  Listener server_;
};

TEST_F(FtpMapping, LoginWithPortConnectsThere) {
  Listener other;
  Peer client = Peer::connect_to(local_);
  std::string got;
  ASSERT_TRUE(read_until(client, got, "\r\n"));
  ASSERT_TRUE(client.send_all(this, "user anna@127.0.0.1:" + std::to_string(other.port()) + "\r\n"));
  Peer server;
  ASSERT_TRUE(pump_until([&] { server = other.accept_one(); return server.valid(); }));
  ASSERT_TRUE(server.send_all(this, "220-multi\r\n220 line\r\n"));
  std::string at_server;
  ASSERT_TRUE(read_until(server, at_server, "\r\n"));
  EXPECT_EQ(at_server, "USER anna\r\n");
  EXPECT_TRUE(has_line(" Connecting to 127.0.0.1", CAT_USER_SERVICE));
}

// What clients send before USER (lftp's FEAT, AUTH TLS and OPTS) is answered, the connection
// stays, and the login that follows works; QUIT ends it.
TEST_F(FtpMapping, ALoginPortPast65535IsNoPortAndTheMappingsOwnIsUsed) {
  // Cut to 16 bits it would name `other`'s port: the client would reach a port it never wrote.
  Listener other;
  Peer client = Peer::connect_to(local_);
  std::string got;
  ASSERT_TRUE(read_until(client, got, "\r\n"));
  ASSERT_TRUE(client.send_all(this, "USER anna@127.0.0.1:" + std::to_string(other.port() + 65536) + "\r\n"));
  Peer server;
  ASSERT_TRUE(pump_until([&] { server = server_.accept_one(); return server.valid(); }));
  EXPECT_FALSE(other.accept_one().valid());
  // And the login goes on there as usual.
  ASSERT_TRUE(server.send_all(this, "220 ready\r\n"));
  std::string at_server;
  ASSERT_TRUE(read_until(server, at_server, "\r\n"));
  EXPECT_EQ(at_server, "USER anna\r\n");
}

TEST_F(FtpMapping, CommandsBeforeUserAreAnsweredAndTheLoginFollows) {
  Peer client = Peer::connect_to(local_);
  std::string got;
  ASSERT_TRUE(read_until(client, got, "\r\n"));
  for (const char* line : {"FEAT\r\n", "AUTH TLS\r\n", "OPTS UTF8 ON\r\n", "PASS x\r\n"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(client.send_all(this, line));
    got.clear();
    ASSERT_TRUE(read_until(client, got, "\r\n"));
    EXPECT_EQ(got, "502 Command not implemented\r\n");
  }
  ASSERT_TRUE(client.send_all(this, "USER anna@127.0.0.1\r\n"));
  Peer server;
  ASSERT_TRUE(pump_until([&] { server = server_.accept_one(); return server.valid(); }));
  ASSERT_TRUE(server.send_all(this, "220 hi\r\n"));
  std::string at_server;
  ASSERT_TRUE(read_until(server, at_server, "\r\n"));
  EXPECT_EQ(at_server, "USER anna\r\n");
  EXPECT_EQ(quit_at_once(local_), "221 Goodbye\r\n");
}

TEST_F(FtpMapping, BadLoginsAndGreetingsEndTheCircuit) {
  for (const char* line : {"USER anna\r\n", "USER\r\n"}) {
    SCOPED_TRACE(line);
    Peer client = Peer::connect_to(local_);
    std::string got;
    ASSERT_TRUE(read_until(client, got, "\r\n"));
    got.clear();
    ASSERT_TRUE(client.send_all(this, line));
    EXPECT_TRUE(read_end(client, got));
    EXPECT_EQ(got, "500 Unknown command\r\n");
  }
  Peer client = Peer::connect_to(local_);
  std::string got;
  ASSERT_TRUE(read_until(client, got, "\r\n"));
  ASSERT_TRUE(client.send_all(this, "USER anna@127.0.0.1\r\n"));
  Peer server;
  ASSERT_TRUE(pump_until([&] { server = server_.accept_one(); return server.valid(); }));
  ASSERT_TRUE(server.send_all(this, "421 busy\r\n"));
  got.clear();
  EXPECT_TRUE(read_end(client, got));
  EXPECT_EQ(got, "");
  EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
}

TEST_F(FtpMapping, PasvIsRewrittenAndTheDataRunsThroughTheProxy) {
  Peer client, server;
  login(client, server);
  ASSERT_TRUE(client.send_all(this, "PASV\r\n"));
  std::string at_server;
  ASSERT_TRUE(read_until(server, at_server, "\r\n"));
  EXPECT_EQ(at_server, "PASV\r\n");
  Listener data_server;
  char reply[96];
  std::snprintf(reply, sizeof reply, "227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n", data_server.port() / 256,
                data_server.port() % 256);
  ASSERT_TRUE(server.send_all(this, reply));
  std::string got;
  ASSERT_TRUE(read_until(client, got, "\r\n"));
  int a, b, c, d, p1, p2;
  ASSERT_EQ(std::sscanf(got.c_str(), "227 passive mode (%d,%d,%d,%d,%d,%d)", &a, &b, &c, &d, &p1, &p2), 6) << got;
  EXPECT_EQ(a * 1000 + b * 100 + c * 10 + d, 127001);
  Peer data_client = Peer::connect_to(p1 * 256 + p2);
  ASSERT_TRUE(data_client.valid());
  Peer data_at_server;
  ASSERT_TRUE(pump_until([&] { data_at_server = data_server.accept_one(); return data_at_server.valid(); }));
  std::string payload(300000, 'q');
  ASSERT_TRUE(data_at_server.send_all(this, payload));
  data_at_server.close_now();
  std::string received;
  EXPECT_TRUE(read_end(data_client, received));
  EXPECT_EQ(received.size(), payload.size());
  // The control connection still relays; "Pasv" in mixed case is not rewritten.
  ASSERT_TRUE(client.send_all(this, "Pasv\r\n"));
  at_server.clear();
  ASSERT_TRUE(read_until(server, at_server, "\r\n"));
  EXPECT_EQ(at_server, "Pasv\r\n");
  ASSERT_TRUE(server.send_all(this, "227 (127,0,0,1,1,1)\r\n"));
  got.clear();
  ASSERT_TRUE(read_until(client, got, "\r\n"));
  EXPECT_EQ(got, "227 (127,0,0,1,1,1)\r\n");
}

// The waits on a peer end: a server that never greets, one that never answers PASV (the
// client is not read meanwhile, so nothing else would end it) and a data port nobody connects
// to. The control connection outlives its data circuit's end; the next login works.
TEST_F(FtpMapping, ServersThatSayNothingAndDataPortsNobodyUsesAreGivenUp) {
  set("timeouts", "server", 40);
  set("timeouts", "dataconnect", 20);
  test_clock::freeze(true);
  auto lasts = [&](int ms, std::size_t circuits) {
    test_clock::advance(ms);
    pump_messages();
    return active_circuits() == circuits;
  };
  Peer client = Peer::connect_to(local_);
  std::string got;
  ASSERT_TRUE(read_until(client, got, "\r\n"));
  ASSERT_TRUE(client.send_all(this, "USER anna@127.0.0.1\r\n"));
  Peer silent;
  ASSERT_TRUE(pump_until([&] { silent = server_.accept_one(); return silent.valid(); }));
  EXPECT_TRUE(lasts(37000, 1));
  EXPECT_TRUE(lasts(5000, 0)) << "no greeting";
  EXPECT_TRUE(read_end(client, got));

  Peer server;
  login(client, server);
  ASSERT_TRUE(client.send_all(this, "PASV\r\n"));
  std::string at_server;
  ASSERT_TRUE(read_until(server, at_server, "\r\n"));
  EXPECT_TRUE(lasts(37000, 1));
  EXPECT_TRUE(lasts(5000, 0)) << "no reply to PASV";
  got.clear();
  EXPECT_TRUE(read_end(client, got));
  EXPECT_EQ(got, "");

  login(client, server);
  ASSERT_TRUE(client.send_all(this, "PASV\r\n"));
  at_server.clear();
  ASSERT_TRUE(read_until(server, at_server, "\r\n"));
  Listener data_server;
  char reply[96];
  std::snprintf(reply, sizeof reply, "227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n", data_server.port() / 256,
                data_server.port() % 256);
  ASSERT_TRUE(server.send_all(this, reply));
  got.clear();
  ASSERT_TRUE(read_until(client, got, "\r\n"));
  ASSERT_EQ(active_circuits(), 2u);
  EXPECT_TRUE(lasts(17000, 2));
  EXPECT_TRUE(lasts(5000, 1)) << "nobody came to the data port";
  ASSERT_TRUE(client.send_all(this, "NOOP\r\n"));
  at_server.clear();
  ASSERT_TRUE(read_until(server, at_server, "\r\n"));
  EXPECT_EQ(at_server, "NOOP\r\n");
  test_clock::reset();
}

TEST_F(FtpMapping, PortInTwoPiecesIsRewrittenAndTheServerConnectsToTheProxy) {
  Peer client, server;
  login(client, server);
  Listener client_data;
  std::string line = "PORT 127,0,0,1," + std::to_string(client_data.port() / 256) + "," +
                     std::to_string(client_data.port() % 256) + "\r\n";
  ASSERT_TRUE(client.send_all(this, line.substr(0, 9)));
  pump_for(30);
  std::string at_server;
  server.read_some(at_server);
  EXPECT_EQ(at_server, "");
  ASSERT_TRUE(client.send_all(this, line.substr(9)));
  ASSERT_TRUE(read_until(server, at_server, "\r\n"));
  int a, b, c, d, p1, p2;
  ASSERT_EQ(std::sscanf(at_server.c_str(), "PORT %d,%d,%d,%d,%d,%d", &a, &b, &c, &d, &p1, &p2), 6) << at_server;
  Peer data_at_client;
  ASSERT_TRUE(pump_until([&] { data_at_client = client_data.accept_one(); return data_at_client.valid(); }));
  // An upload that starts before the server has connected is held, then delivered.
  ASSERT_TRUE(data_at_client.send_all(this, "early bytes"));
  pump_for(30);
  Peer data_server = Peer::connect_to(p1 * 256 + p2);
  ASSERT_TRUE(data_server.valid());
  std::string got;
  ASSERT_TRUE(read_until(data_server, got, "early bytes"));
  EXPECT_EQ(got, "early bytes");
  data_at_client.close_now();
  got.clear();
  EXPECT_TRUE(read_end(data_server, got));
  data_server.close_now();
  EXPECT_TRUE(pump_until([] { return active_circuits() == 1; }));  // the control circuit
}

// The extended forms: what is rewritten, what goes on as it is, what the proxy answers itself
// (another network protocol, another host); the connection goes on after each.
TEST_F(FtpMapping, ExtendedCommandsAreRewrittenPassedOrAnswered) {
  Listener client_data;
  std::string mine = std::to_string(client_data.port());
  struct Case {
    std::string line;
    const char* to_server;  // a prefix of what the server gets, or nullptr: nothing
    const char* to_client;  // what the proxy answers, or nullptr: nothing of its own
  };
  const Case cases[] = {
      {"EPSV ALL\r\n", "EPSV ALL\r\n", nullptr},
      {"EPSV 2\r\n", nullptr, "522 Network protocol not supported, use (1)\r\n"},
      {"EPRT |2|::1|" + mine + "|\r\n", nullptr, "522 Network protocol not supported, use (1)\r\n"},
      {"eprt !1!127.0.0.2!" + mine + "!\r\n", nullptr, "500 Illegal PORT command\r\n"},
      {"port 127,0,0,2,1,1\r\n", nullptr, "500 Illegal PORT command\r\n"},
      {"eprt !1!127.0.0.1!" + mine + "!\r\n", "EPRT |1|", nullptr},  // the proxy's outward address and port
      {"Eprt |1|127.0.0.2|" + mine + "|\r\n", "Eprt |1|127.0.0.2|", nullptr},  // mixed case is not looked at
  };
  Peer client, server;
  login(client, server);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    ASSERT_TRUE(client.send_all(this, k.line));
    if (k.to_client) {
      std::string got;
      ASSERT_TRUE(read_until(client, got, "\r\n"));
      EXPECT_EQ(got, k.to_client);
    }
    // A NOOP after each shows what reached the server before it.
    ASSERT_TRUE(client.send_all(this, "NOOP\r\n"));
    std::string at_server;
    ASSERT_TRUE(read_until(server, at_server, "NOOP\r\n"));
    if (k.to_server) {
      EXPECT_EQ(at_server.rfind(k.to_server, 0), 0u) << at_server;
    } else {
      EXPECT_EQ(at_server, "NOOP\r\n");
    }
    ASSERT_TRUE(server.send_all(this, "200 ok\r\n"));
    std::string ok;
    ASSERT_TRUE(read_until(client, ok, "200 ok\r\n"));
  }
}

TEST_F(FtpMapping, BadPortAndPasvNumbersEndTheControlCircuit) {
  struct Case {
    bool from_client;
    const char* line;
  };
  const Case cases[] = {
      {true, "PORT 127,0,0,1,999,1\r\n"},
      {true, "PORT 127,0,0\r\n"},
      {true, "PORT a,b,c,d,e,f\r\n"},
      {false, "227 no numbers here\r\n"},
      {false, "227 (127,0,0,1,5)\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    Peer client, server;
    login(client, server);
    if (!k.from_client) {
      ASSERT_TRUE(client.send_all(this, "PASV\r\n"));
      std::string at_server;
      ASSERT_TRUE(read_until(server, at_server, "\r\n"));
      ASSERT_TRUE(server.send_all(this, k.line));
    } else {
      ASSERT_TRUE(client.send_all(this, k.line));
    }
    std::string got;
    EXPECT_TRUE(read_end(client, got));
    EXPECT_TRUE(pump_until([] { return active_circuits() == 0; }));
  }
}

// A line longer than the control line holds is nothing the proxy rewrites: it goes on as it
// comes, and the next line is looked at again. A PORT line that long ends the circuit.
TEST_F(FtpMapping, AControlLineLongerThanTheLineBufferGoesOnAsItComes) {
  Peer client, server;
  login(client, server);
  std::string long_line = "STOR " + std::string(40000, 'a') + "\r\n";
  ASSERT_TRUE(client.send_all(this, long_line.substr(0, 600)));
  pump_for(20);
  ASSERT_TRUE(client.send_all(this, long_line.substr(600) + "PASV\r\n"));
  std::string at_server;
  ASSERT_TRUE(read_until(server, at_server, "PASV\r\n"));
  EXPECT_TRUE(at_server == long_line + "PASV\r\n");
  EXPECT_EQ(first_circuit()->ftp_mapping_state, FTP_AWAITING_PASV) << "the line after it is looked at";
  Peer c2, s2;
  login(c2, s2);
  ASSERT_TRUE(c2.send_all(this, "PORT 127,0,0,1,4,1" + std::string(2000, ' ') + "\r\n"));
  std::string got;
  EXPECT_TRUE(read_end(c2, got));
  at_server.clear();
  EXPECT_TRUE(read_end(s2, at_server));
  EXPECT_EQ(at_server, "");
}

}  // namespace
