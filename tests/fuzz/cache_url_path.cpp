// A request URL turned into the path of its cache copy. Whatever the URL holds (escapes, "..",
// backslashes, a link in the cache folder that points away), a path that comes back lies
// inside the cache root, fits the session's field and never climbs out of it.
#include <unistd.h>

#include <string>

#include "cache/store.h"
#include "fuzz_support.h"
#include "platform/files.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string root = [] {
    fuzz::write_settings("[caching]\r\nusecache=1\r\nfolder=" + fuzz::program_folder() + "\r\n");
    ensure_cache_root();
    std::string r = cache_root();
    make_folder((r + "/host/d").c_str());
    (void)::symlink("/", (r + "/away").c_str());
    (void)::symlink("/etc/passwd", (r + "/host/passwd.gif").c_str());
    return canonical_path(r.c_str());
  }();
  std::string url(reinterpret_cast<const char*>(data), size);
  std::string path = copy_path_for_url(url);
  if (path.empty()) return 0;
  if (path.size() > CACHE_PATH_MAX) fuzz::finding("path does not fit the session's field");
  if (path.compare(0, cache_root().size() + 1, cache_root() + "/") != 0) fuzz::finding("path not under the root");
  if (path.find("/../") != std::string::npos || (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
    fuzz::finding("a .. component");
  // The folder that would hold the copy, resolved as far as it exists, is inside the root.
  std::string folder = path.substr(0, path.rfind('/'));
  while (canonical_path(folder.c_str()).empty() && folder.size() > root.size()) folder.resize(folder.rfind('/'));
  std::string resolved = canonical_path(folder.c_str());
  if (resolved.compare(0, root.size(), root) != 0) fuzz::finding("the copy's folder resolves outside the root");
  std::string target = canonical_path(path.c_str());
  if (!target.empty() && target.compare(0, root.size() + 1, root + "/") != 0) fuzz::finding("the copy resolves outside");
  return 0;
}
