// The local web server through the running proxy: which requests are its, the file each names
// (default pages, the .htm and .html fallbacks, escapes), the labels files go out with, and
// the paths that must never leave the web root.
#include <gtest/gtest.h>
#include <unistd.h>

#include "../access/access_fixture.h"
#include "content/content_types.h"
#include "content/web_root.h"

namespace qp::testing {
namespace {

TEST(WebRootPath, ReadsThePathAfterTheHostWithItsEscapesDecoded) {
  struct Case {
    const char* request;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"GET http://localhost/ HTTP/1.0\r\n", "index.htm"},
      {"GET http://localhost HTTP/1.0\r\n", "index.htm"},
      {"GET http://127.0.0.1:8080/docs/ HTTP/1.1\r\nHost: x\r\n", "docs"},
      {"GET http://localhost/a%20b/c.htm HTTP/1.0\r\n", "a b/c.htm"},
      {"GET http://localhost/page.asp?id=3 HTTP/1.0\r\n", "page.asp"},
      {"GET http://localhost/%41%zz HTTP/1.0\r\n", std::nullopt},  // %zz reads as a zero byte
      {"GET http://localhost/ab%4 HTTP/1.0\r\n", "ab"},             // a short escape ends the name
      {"GET http://localhost/../etc/passwd HTTP/1.0\r\n", std::nullopt},
      {"GET http://localhost/a/%2e%2E/%2e%2e/x HTTP/1.0\r\n", std::nullopt},
      {"GET http://localhost/a/..%2f..%2fx HTTP/1.0\r\n", std::nullopt},
      {"GET http://localhost/x%00.htm HTTP/1.0\r\n", std::nullopt},
      {"GET http://localhost/..foo/...htm HTTP/1.0\r\n", "..foo/...htm"},  // not a parent part
      {"GET http://localhost/a\r\n", "a"},
      {"GET", "index.htm"},
  };
  for (const Case& c : cases) EXPECT_EQ(web_root_request_path(c.request, "index.htm"), c.path) << c.request;
  // A zero byte as it stands, not only decoded: the file functions would see "x/.." alone.
  EXPECT_EQ(web_root_request_path(std::string_view("GET http://localhost/x/..\0a HTTP/1.0", 36), "index.htm"),
            std::nullopt);
  EXPECT_EQ(web_root_request_path("GET http://localhost/ HTTP/1.0\r\n", ""), "");
  EXPECT_EQ(web_root_request_path("GET http://localhost/ HTTP/1.0\r\n", "../up.htm"), std::nullopt);
}

TEST(ContentTypes, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"/r/index.htm", "text/html"},     {"/r/INDEX.HTML", "text/html"},  {"/r/style.css", "text/css"},
      {"/r/app.JS", "application/javascript"}, {"/r/pic.png", "image/png"}, {"/r/pic.gif", "image/gif"},
      {"/r/photo.jpeg", "image/jpeg"},   {"/r/notes.txt", "text/plain"},  {"/r/data.bin", "application/octet-stream"},
      {"/r/README", "application/octet-stream"}, {"/r.htm/file.css", "text/css"}, {"/r/page.htm.bak", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_STREQ(content_type_for(c.name), c.type) << c.name;
  EXPECT_TRUE(is_html_name("/r/a.Htm"));
  EXPECT_FALSE(is_html_name("/r/a.css"));
}

class LocalWeb : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    root_ = folder_.file("web root");
    outside_ = folder_.file("outside");
    ASSERT_TRUE(make_folder((root_ + "/docs").c_str()));
    ASSERT_TRUE(make_folder(outside_.c_str()));
    write_file(root_ + "/index.htm", "<p>home</p>");
    write_file(root_ + "/docs/index.htm", "<p>docs</p>");
    write_file(root_ + "/page.htm", "<p>page</p>");
    write_file(root_ + "/only.html", "<p>only html</p>");
    write_file(root_ + "/my page.htm", "<p>spaced</p>");
    write_file(root_ + "/style.css", "p{color:red}");
    write_file(root_ + "/app.js", "var x=1;");
    write_file(root_ + "/empty.htm", "");
    write_file(outside_ + "/secret.txt", "secret");
    ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (root_ + "/leak.txt").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/style.css").c_str(), (root_ + "/linked.css").c_str()), 0);
    std::snprintf(runtime.machine_name.data(), runtime.machine_name.size(), "proxyhost");
    std::snprintf(runtime.machine_address.data(), runtime.machine_address.size(), "127.0.0.1");
    serve("[webserver]\nuse=1\nfolder=" + root_ + "\n");
  }
  void serve(const std::string& text) { settings(text); }

  std::string page(const std::string& type, const std::string& body) {
    if (type == "text/html")
      return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    return "HTTP/1.0 200 OK\r\nServer: Quellport\r\nContent-Type: " + type +
           "\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  bool not_found(const std::string& target) {
    std::string got = get(target);
    return got.rfind("HTTP/1.0 404 Not Found\r\n", 0) == 0 && got.find("Cannot find web page") != std::string::npos;
  }
  std::string root_, outside_;
};

TEST_F(LocalWeb, ServesTheFileEachPathNames) {
  struct Case {
    std::string target, type, body;
  };
  const Case cases[] = {
      {"http://localhost/", "text/html", "<p>home</p>"},
      {"http://LOCALHOST", "text/html", "<p>home</p>"},
      {"http://127.0.0.1:8080/", "text/html", "<p>home</p>"},
      {"http://proxyhost/docs", "text/html", "<p>docs</p>"},
      {"http://localhost/docs/", "text/html", "<p>docs</p>"},
      {"http://localhost/page", "text/html", "<p>page</p>"},
      {"http://localhost/page.asp?id=3", "text/html", "<p>page</p>"},
      {"http://localhost/only", "text/html", "<p>only html</p>"},
      {"http://localhost/my%20page.htm", "text/html", "<p>spaced</p>"},
      {"http://localhost/style.css?v=2", "text/css", "p{color:red}"},
      {"http://localhost/app.js", "application/javascript", "var x=1;"},
      {"http://localhost/linked.css", "text/css", "p{color:red}"},  // a link inside the root is fine
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.target), page(c.type, c.body)) << c.target;
  EXPECT_TRUE(sessions_back_to_zero());
}

TEST_F(LocalWeb, NothingLeadsOutsideTheWebRoot) {
  for (const char* target : {"http://localhost/../outside/secret.txt", "http://localhost/%2e%2e/outside/secret.txt",
                             "http://localhost/docs/..%2F..%2Foutside%2Fsecret.txt", "http://localhost/leak.txt",
                             "http://localhost/out/secret.txt", "http://localhost/page.htm%00.css",
                             "http://localhost/missing", "http://localhost/empty.htm"})
    EXPECT_TRUE(not_found(target)) << target;
  // After each refusal the next request is served as usual.
  EXPECT_EQ(get("http://localhost/page.htm"), page("text/html", "<p>page</p>"));
  EXPECT_TRUE(file_exists((outside_ + "/secret.txt").c_str()));
  EXPECT_TRUE(file_exists((root_ + "/empty.htm").c_str()));  // a page that is not sent is not deleted
}

TEST_F(LocalWeb, OtherRequestsGoOnToTheProxy) {
  bool reached = false;
  // Another host, and HEAD or POST to the own names, are not served here.
  exchange("GET " + url("/page.htm") + " HTTP/1.0\r\n\r\n", "127.0.0.1", &reached);
  EXPECT_TRUE(reached);
  const std::string local = "http://127.0.0.1:" + port() + "/page.htm";
  exchange("HEAD " + local + " HTTP/1.0\r\n\r\n", "127.0.0.1", &reached);
  EXPECT_TRUE(reached);
  exchange("POST " + local + " HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", "127.0.0.1", &reached);
  EXPECT_TRUE(reached);
  for (const std::string& off : {"[webserver]\nuse=0\nfolder=" + root_ + "\n", std::string("[webserver]\nuse=1\n"),
                                 "[webserver]\nuse=1\nfolder=" + root_ + "/missing\n"}) {
    serve(off);
    exchange("GET " + local + " HTTP/1.0\r\n\r\n", "127.0.0.1", &reached);
    EXPECT_TRUE(reached) << off;
  }
}

TEST_F(LocalWeb, TheDefaultPageIsConfigurable) {
  write_file(root_ + "/start.htm", "<p>start</p>");
  serve("[webserver]\nuse=1\nfolder=" + root_ + "\ndefault=start.htm\n");
  EXPECT_EQ(get("http://localhost/"), page("text/html", "<p>start</p>"));
  serve("[webserver]\nuse=1\nfolder=" + root_ + "\ndefault=\n");
  EXPECT_EQ(get("http://localhost/docs"), page("text/html", "<p>docs</p>"));  // present but empty: index.htm
}

TEST_F(LocalWeb, AccessChecksComeFirst) {
  serve("[webserver]\nuse=1\nfolder=" + root_ + "\n[web-access]\nblocking=1\n[allowed-sites]\nsite0=nothing\n");
  EXPECT_NE(get("http://localhost/").find("403 Forbidden"), std::string::npos);
}

}  // namespace
}  // namespace qp::testing
