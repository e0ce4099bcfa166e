// A program folder with the cache on and its root in the folder, and the capture of a
// response through the chunk hook as the outbound fetch would hand it over.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../http/http_harness.h"
#include "cache/cache.h"
#include "cache/store.h"

namespace qp::testing {

inline std::string image_response(std::size_t body_size, char fill, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\n" + extra + "Content-Length: " + std::to_string(body_size) +
         "\r\n\r\n" + std::string(body_size, fill);
}

class CacheFixture : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    write_settings("[caching]\nusecache=1\nfolder=" + folder_.path() + "\n" + cache_settings_);
    root_ = folder_.path() + "/cache root";
  }
  // Runs `blocks` through the hook of a fresh session for `url`; the session is left open
  // (nullptr blocks: the session is committed and released).
  HttpSession* capture(const std::string& url, const std::vector<std::string>& blocks, bool commit = true) {
    HttpSession* s = obtain_session();
    EXPECT_TRUE(ensure_cache_root());
    std::string path = copy_path_for_url(url);
    std::snprintf(s->cache_path.data(), s->cache_path.size(), "%s", path.c_str());
    for (const std::string& b : blocks) feed(s, b);
    if (commit) {
      commit_stored_response(s);
      release_session(s);
      return nullptr;
    }
    return s;
  }
  void feed(HttpSession* s, const std::string& block) {
    std::vector<char> chunk(block.begin(), block.end());
    chunk.push_back('\0');
    EXPECT_EQ(response_chunk_hook(s, chunk.data(), static_cast<int>(block.size())), 1);
  }
  std::string index_text() { return read_file(root_ + "/site.qsl"); }
  std::string sum() { return read_text("caching", "sum", "0"); }

  std::string cache_settings_;
  std::string root_;
};

}  // namespace qp::testing
