// The path of a local web server request, from any request line: what it names lies inside
// the web root, or nothing is served. The root holds a folder, pages, a link to a file outside
// and a link to a folder outside.
#include <unistd.h>

#include <string>

#include "content/web_root.h"
#include "fuzz_support.h"
#include "platform/files.h"

using namespace qp;

namespace {

struct Root {
  std::string path, real;
};

const Root& web_root() {
  static const Root root = [] {
    Root r;
    r.path = fuzz::program_folder() + "/web root";
    std::string outside = fuzz::program_folder() + "/outside";
    make_folder((r.path + "/docs").c_str());
    make_folder(outside.c_str());
    for (const char* page : {"/index.htm", "/docs/index.htm", "/page.htm", "/a b.html", "/style.css"})
      File(((r.path + page)).c_str(), FileMode::create_new).write("x", 1);
    File((outside + "/secret.htm").c_str(), FileMode::create_new).write("s", 1);
    (void)::symlink((outside + "/secret.htm").c_str(), (r.path + "/leak.htm").c_str());
    (void)::symlink(outside.c_str(), (r.path + "/out").c_str());
    (void)::symlink("/", (r.path + "/top").c_str());
    r.real = canonical_path(r.path.c_str());
    return r;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Root& root = web_root();
  std::string request = "GET http://localhost/" + std::string(reinterpret_cast<const char*>(data), size) + " HTTP/1.0\r\n";
  std::optional<std::string> path = web_root_request_path(request, DEFAULT_PAGE);
  if (path) {
    if (path->find('\0') != std::string::npos) fuzz::finding("a zero byte in the path");
    std::string framed = "/" + *path + "/";
    if (framed.find("/../") != std::string::npos) fuzz::finding("a .. part in the path");
  }
  std::string found = find_local_page(root.path, request, DEFAULT_PAGE);
  if (!found.empty() && found.compare(0, root.real.size() + 1, root.real + "/") != 0)
    fuzz::finding("a page outside the web root");
  if (!found.empty() && canonical_path(found.c_str()) != found) fuzz::finding("the page is not its real path");
  return 0;
}
