// The pages act on the running proxy without a restart: the engine runs in this process with
// real sockets, the pages are driven as a user drives them, and real clients (curl, Python's
// poplib) make the next request while the engine is pumped.
#include <ctime>
#include <functional>

#include "../http/http_harness.h"
#include "access/restrictions.h"
#include "http/http_proxy.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "service_support.h"

using namespace qp;
using namespace qp::ui;
using namespace qp::testing;

namespace {

// A server the test plays on 127.0.0.1, served while the engine is pumped: each connection
// gets the greeting, and each request (what arrives up to `end_of_request`) its answer.
class PlayedServer {
 public:
  // With close set, the connection is dropped once the text has been sent.
  struct Reply {
    std::string text;
    bool close = false;
  };
  using Answer = std::function<Reply(const std::string& request)>;
  // The listener is opened on a port that listen_local() reports, which tests read through port()
  // to build their settings and addresses. An empty greeting suits HTTP, where the client speaks
  // first.
  PlayedServer(std::string greeting, std::string end_of_request, Answer answer)
      : greeting_(std::move(greeting)), end_(std::move(end_of_request)), answer_(std::move(answer)) {
    listener_ = listen_local(&port_);
  }
  ~PlayedServer() {
    for (auto& c : connections_) close_socket(c.socket);
    close_socket(listener_);
  }
  int port() const { return port_; }
  const std::vector<std::string>& requests() const { return requests_; }

  // One pass that never waits: it takes new connections, reads once from each and answers what is
  // complete. It runs on the same thread as the engine, so it has to be called again and again
  // while a client is running.
  void serve() {
    for (Socket s; (s = accept_socket(listener_, nullptr)) != INVALID_SOCKET;) {
      // A blocking socket would hold up the engine too whenever a client has nothing to say.
      make_nonblocking(s);
      if (!greeting_.empty()) send_all(s, greeting_);
      connections_.push_back({s, ""});
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
      char buffer[4096];
      int n = recv_socket(it->socket, buffer, sizeof buffer);
      if (n > 0) it->received.append(buffer, static_cast<std::size_t>(n));
      // Zero bytes means the other side has closed. A negative result is an error, except for
      // "would block", which only says that nothing has arrived yet.
      bool closed = n == 0 || (n < 0 && last_error() != WSAEWOULDBLOCK);
      // One read may hold several requests or only part of one. With "\r\n" as the end,
      // "STAT\r\nRET" yields STAT and leaves "RET" until the rest arrives.
      for (std::size_t at; !closed && (at = it->received.find(end_)) != std::string::npos;) {
        std::string request = it->received.substr(0, at);
        it->received.erase(0, at + end_.size());
        requests_.push_back(request);
        Reply reply = answer_(request);
        send_all(it->socket, reply.text);
        closed = reply.close;
      }
      if (closed) {
        close_socket(it->socket);
        // erase() gives the iterator to the next connection, so only the other branch moves on by
        // itself.
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Connection {
    Socket socket;
    std::string received;
  };
  std::string greeting_, end_;
  Answer answer_;
  Socket listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::vector<Connection> connections_;
  std::vector<std::string> requests_;
};

PlayedServer::Reply web_page(const std::string&) {
  // The length 6 is that of "passed". Closing after the reply means that each request arrives on a
  // connection of its own.
  return {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\npassed", true};
}

// One mailbox holding one message for its user.
PlayedServer::Answer mailbox(std::string message) {
  // The message is captured by value, because the returned function outlives this call.
  return [message](const std::string& line) -> PlayedServer::Reply {
    // Without a space find() gives npos and the whole line is the verb; "RETR 1" gives "RETR".
    std::string verb = line.substr(0, line.find(' '));
    if (verb == "STAT") return {"+OK 1 " + std::to_string(message.size()) + "\r\n"};
    // The message goes out as it is, before the lone dot that ends it, so it must not hold a line
    // beginning with a dot.
    if (verb == "RETR") return {"+OK message follows\r\n" + message + "\r\n.\r\n"};
    if (verb == "QUIT") return {"+OK bye\r\n", true};
    // USER and PASS end up here, so any name and password are accepted.
    return {"+OK\r\n"};
  };
}

class LivePagesTest : public ServiceTableTest {
 protected:
  void SetUp() override {
    ServiceTableTest::SetUp();
    hosts_ = folder_.file("hosts.test");
    // Gives origin.test an address on this machine, so the tests need no name server.
    write_file(hosts_, "127.0.0.1 localhost\n127.0.0.1 origin.test\n");
    setenv("QUELLPORT_HOSTS_FILE", hosts_.c_str(), 1);
    write_file(settings_file_path(), "[main]\nstarted=1\n[ProxyServices]\nusesocks=0\nusepna=0\n");
    // A free port, so the proxy doesn't collide with whatever else is listening on the machine.
    runtime.web_port = unused_port();
    ASSERT_EQ(start_http_proxy(), 0);
  }
  void TearDown() override {
    release_everything();
    destroy_http_listener();
    pump_messages();
    runtime.open_http_sessions = 0;
    unsetenv("QUELLPORT_HOSTS_FILE");
    // Undoes the frozen time of at() and, on the next line, the site lists a test has put in
    // force; both would carry over into later tests.
    test_clock::reset();
    replace_disallowed_lists({}, {});
    ServiceTableTest::TearDown();
  }

  // Runs a client to its end while the engine and the played servers go on; its output.
  std::string run(const std::vector<std::string>& argv, std::vector<PlayedServer*> servers) {
    qp::Command client;
    EXPECT_TRUE(client.start(argv)) << argv[0];
    // Client, engine and played servers depend on each other, so the servers take their turn
    // inside the condition that the pump keeps checking. The 30 seconds exceed the clients' own
    // limits of 20 and 15, so a stuck client gives up first and its message is in the output.
    bool ended = pump_until([&] {
      for (PlayedServer* s : servers) s->serve();
      return client.finished();
    }, 30000);
    EXPECT_TRUE(ended) << argv[0] << " did not end";
    return client.output();
  }
  // curl as a browser set up with the proxy.
  std::string browse(const std::string& url, PlayedServer& origin) {
    return run({"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(runtime.web_port),
                url},
               {&origin});
  }
  std::string url(const PlayedServer& origin, const char* path) const {
    return "http://origin.test:" + std::to_string(origin.port()) + path;
  }
  // Freezes the clock at a local time of the week of Monday 14 December 2026.
  void at(int weekday, int hour) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    // Weekdays count from Sunday as 0, so 0 gives the 13th and 1 gives Monday the 14th.
    t.tm_mday = 13 + weekday;  // the 13th is a Sunday
    t.tm_hour = hour;
    // Leaves it to mktime to work out whether summer time applies.
    t.tm_isdst = -1;
    test_clock::freeze(true);
    test_clock::set_wall(std::mktime(&t));
    ASSERT_EQ(local_time().tm_wday, weekday);
    ASSERT_EQ(local_time().tm_hour, hour);
  }

  std::string hosts_;
};

TEST_F(LivePagesTest, AMappingAddedOnThePageRelaysAtOnce) {
  PlayedServer origin("", "\r\n\r\n", web_page);
  int local = unused_port();
  open_page(3);
  click(1033);
  type(1007, QString::number(local));
  type(1005, "127.0.0.1");
  type(1006, QString::number(origin.port()));
  click(1044);
  ASSERT_TRUE(apply());
  EXPECT_TRUE(line(" Additional service started on port " + std::to_string(local)));
  // Here curl must bypass every proxy, even one set in the environment, because the mapped port
  // itself is under test.
  std::vector<std::string> curl = {"curl", "-sS", "--noproxy", "*", "--max-time", "20",
                                   "http://127.0.0.1:" + std::to_string(local) + "/first"};
  EXPECT_EQ(run(curl, {&origin}), "passed");
  curl.back() = "http://127.0.0.1:" + std::to_string(local) + "/second";
  EXPECT_EQ(run(curl, {&origin}), "passed");  // and the next one
  ASSERT_EQ(origin.requests().size(), 2u);
  // The first 12 characters are the method, the path and the space after it, so the request line
  // has passed through the mapping unchanged.
  EXPECT_EQ(origin.requests()[1].substr(0, 12), "GET /second ");

  // Suspended on the page: the port is closed at once.
  click(1034);
  click(1011);
  click(1044);
  ASSERT_TRUE(apply());
  EXPECT_FALSE(accepts(local));
}

TEST_F(LivePagesTest, AMailboxAddedOnThePageIsUsedByTheNextLogin) {
  PlayedServer first("+OK first ready\r\n", "\r\n", mailbox("Subject: one\r\n\r\nfor anna"));
  PlayedServer second("+OK second ready\r\n", "\r\n", mailbox("Subject: two\r\n\r\nfor ben"));
  int local = unused_port();
  // Starts with one mailbox, number 0 for anna; ben's is added on the page while the service is
  // running.
  start_services("[main]\nstarted=1\n[ProxyServices]\nusesocks=0\nusepna=0\n[pop3]\nuse=1\nlocport=" +
                 std::to_string(local) + "\ngateway0=127.0.0.1\ngwuser0=anna\ngwport0=" +
                 std::to_string(first.port()) + "\n");
  const char* login =
      "import poplib, sys\n"
      "p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=15)\n"
      "p.user(sys.argv[2]); p.pass_('secret')\n"
      "print(b'|'.join(p.retr(1)[1]).decode()); p.quit()\n";
  auto pop = [&](const char* user) {
    return run({"python3", "-c", login, std::to_string(local), user}, {&first, &second});
  };
  EXPECT_EQ(pop("anna"), "Subject: one||for anna\n");
  open_page(2);
  click(1034);
  type(1005, "ben");
  type(1006, "127.0.0.1");
  type(1007, QString::number(second.port()));
  click(1044);
  ASSERT_TRUE(apply());
  EXPECT_EQ(pop("ben"), "Subject: two||for ben\n");
  // The login itself reached the second server, so the new mailbox was chosen by its user name.
  EXPECT_EQ(second.requests()[0], "USER ben");
  EXPECT_EQ(pop("anna"), "Subject: one||for anna\n");  // the first mailbox still serves
}

TEST_F(LivePagesTest, ADisallowedSiteAddedOnThePageRefusesTheNextRequest) {
  PlayedServer origin("", "\r\n\r\n", web_page);
  write_file(settings_file_path(), "[main]\nstarted=1\n[web-access]\nblocking=2\nsiteblock=1\n");
  // A first request passes, so the later refusal can only come from the entry added on the page.
  EXPECT_EQ(browse(url(origin, "/page.htm"), origin), "passed");
  open_page(4);
  // The asterisk lets the entry match whatever follows the host name.
  dialogs_.entry_answers.push_back({1, "origin.test*"});
  press("sites.add");
  ASSERT_TRUE(apply());
  std::string refused = browse(url(origin, "/page.htm"), origin);
  EXPECT_NE(refused.find("<div>Access to this site is not allowed</div>"), std::string::npos) << refused;
  // Still only the first request: the refused one was answered by the proxy and never reached the
  // origin.
  EXPECT_EQ(origin.requests().size(), 1u);
  // Deleted again: the next request passes.
  press("sites.delete");
  ASSERT_TRUE(apply());
  EXPECT_EQ(browse(url(origin, "/page.htm"), origin), "passed");
}

TEST_F(LivePagesTest, AFilterSavedOnThePageRefusesInItsHoursAndPassesOutsideThem) {
  PlayedServer origin("", "\r\n\r\n", web_page);
  at(1, 10);  // Monday, 10:00
  EXPECT_EQ(browse(url(origin, "/setup.exe"), origin), "passed");
  open_page(5);
  press("add");        // executables, active, Monday to Friday
  press("always");     // Between 9 and 17
  press("save");
  ASSERT_TRUE(apply());
  // 9 and 17 are the hours set by "always". The seven flags run from Sunday to Saturday, so
  // 0-1-1-1-1-1-0 means Monday to Friday.
  EXPECT_EQ(read_text("web-filters", "filter0"), "1#0#Executable files (*.exe)#1#9#17#0-1-1-1-1-1-0#");
  const char* refusal = "Access to the requested site is not allowed at this time.";
  EXPECT_NE(browse(url(origin, "/setup.exe"), origin).find(refusal), std::string::npos);
  // Same moment, but the name doesn't end in .exe, so the filter doesn't apply.
  EXPECT_EQ(browse(url(origin, "/readme.txt"), origin), "passed");
  // Still a Monday, but 18 lies past the end hour of 17.
  at(1, 18);
  EXPECT_EQ(browse(url(origin, "/setup.exe"), origin), "passed");
  // 10 lies within the hours, but the flag for Sunday is 0.
  at(0, 10);  // Sunday
  EXPECT_EQ(browse(url(origin, "/setup.exe"), origin), "passed");
}

}  // namespace
