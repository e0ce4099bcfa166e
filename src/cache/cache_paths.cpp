// Where the cache lives: the cache folder and root, and the copy's path for a URL, which never
// names anything outside the root whatever the URL or the links in the cache folder hold.
#include <cstring>
#include <set>

#include "cache/store.h"
#include "core/settings.h"
#include "platform/files.h"

namespace qp {
namespace {

bool has_dot_dot_component(const std::string& url) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = url.find('/', start);
    std::size_t n = (end == std::string::npos ? url.size() : end) - start;
    if (n == 2 && url.compare(start, 2, "..") == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// Captures a program left behind when it ended mid-response are not copies and are counted
// nowhere: they go the first time this run uses the root, before any capture of its own.
void remove_stale_captures(const std::string& root) {
  static std::set<std::string> swept;
  if (!swept.insert(root).second) return;
  for (const std::string& name : file_names_in(root.c_str()))
    if (name.compare(0, std::strlen(CAPTURE_PREFIX), CAPTURE_PREFIX) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0)
      remove_file((root + "/" + name).c_str());
}

bool within(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

std::string cache_folder() {
  std::string folder = read_text(CACHE_SECTION, "folder", program_folder().c_str(), CACHE_FOLDER_MAX + 1);
  // A relative folder, "." and "./copies" among them, lies in the program folder: dropping a
  // leading "." (a drive-relative rule) made "." the root of the file system.
  if (folder.empty() || folder[0] != '/') {
    if (folder == ".") folder.clear();
    else if (folder.compare(0, 2, "./") == 0) folder.erase(0, 2);
    folder = folder.empty() ? program_folder() : program_folder() + "/" + folder;
  }
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string cache_root() { return cache_folder() + "/" + CACHE_ROOT_NAME; }

bool ensure_cache_root() {
  std::string root = cache_root();
  if (!folder_exists(root.c_str()) && !make_folder(root.c_str())) return false;
  remove_stale_captures(root);
  return true;
}

bool inside_cache_root(const std::string& path, bool follow_last) {
  std::string root = canonical_path(cache_root().c_str());
  if (root.empty()) return false;
  // The nearest existing folder is resolved; the components below it do not exist yet, so no
  // link can hide among them (".." is refused before this).
  std::string existing = path;
  // Something that stands there but does not resolve is a dangling link: it could come to
  // point anywhere.
  if (follow_last && path_info(path.c_str()).exists && canonical_path(path.c_str()).empty()) return false;
  if (!follow_last) {
    std::size_t slash = existing.rfind('/');
    if (slash == std::string::npos) return false;
    existing.resize(slash);
  }
  std::string rest;
  for (;;) {
    std::string resolved = canonical_path(existing.c_str());
    if (!resolved.empty()) return within(resolved + rest, root) || (rest.empty() && !follow_last && resolved == root);
    std::size_t slash = existing.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    rest = existing.substr(slash) + rest;
    existing.resize(slash);
  }
}

std::string copy_path_for_url(const std::string& url) {
  if (url.empty() || has_dot_dot_component(url) || url.find('\0') != std::string::npos) return "";
  std::string path = cache_root() + "/" + url;
  if (path.size() > CACHE_PATH_MAX) return "";
  if (!inside_cache_root(path, true)) return "";
  return path;
}

}  // namespace qp
