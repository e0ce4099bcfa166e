// The cache's storage: where copies live, the index "site.qsl" and the total in "sum", the
// trim that keeps the store under its size limit, and emptying it. Copies are whole responses:
// each is captured into a file of its own and moved onto its path at commit.
#pragma once
#include <cstdint>
#include <string>

namespace qp {

struct HttpSession;

inline constexpr const char* CACHE_SECTION = "caching";
inline constexpr const char* CACHE_ROOT_NAME = "cache root";
inline constexpr const char* INDEX_NAME = "site.qsl";
inline constexpr const char* TRIM_SCRATCH_NAME = "site.tmp";
inline constexpr const char* CAPTURE_PREFIX = "capture-";  // capture-N.tmp in the cache root
inline constexpr std::size_t CACHE_FOLDER_MAX = 259;   // "folder" is read up to this
inline constexpr std::size_t CACHE_PATH_MAX = 259;     // a copy's path, as the session keeps it
inline constexpr std::size_t INDEX_LINE_MAX = 32767;   // longer index lines are garbage
inline constexpr int VALIDATE_READ = 4095;             // header bytes a validation reads

// "folder" with one trailing "/" removed and a leading "." dropped; the program folder when unset.
std::string cache_folder();
std::string cache_root();
// Creates the cache root when missing; false when it is not a folder afterwards.
bool ensure_cache_root();
// The copy's path for a URL (host/path, no scheme): the cache root, "/" and the URL. "" when it
// would not fit, has a ".." component, or would name anything outside the cache root (the
// canonical path of its nearest existing folder must lie inside the root's).
std::string copy_path_for_url(const std::string& url);
// The canonical form of `path` lies inside the canonical cache root (its folders are
// resolved, the last component as well when `follow_last` and it exists).
bool inside_cache_root(const std::string& path, bool follow_last);

// The stored response's extent from the start of a response: header bytes as they stand and
// the Content-Length; false when the header's end or the length is not in `text`.
bool response_extent(const char* text, int length, int* header_bytes, std::uint32_t* content_length);

// Begins capturing the session's response for its cache path: 1 with the capture file open
// (type test passed), 0 otherwise.
int create_cache_copy(HttpSession* session);
// Appends a response block to the capture (up to the response's end); commits when the
// response is whole. A failed write drops the capture (the response still reaches the browser).
void capture_block(HttpSession* session, const char* data, int length);
// 1 when the file holds a whole response as its header says (header and Content-Length).
int validate_cache_copy(const char* path, std::uint32_t stored_bytes);
// Validates the capture, moves it onto the cache path and appends the index line; a rejected
// or unplaceable capture is deleted and its stored bytes set to 0.
void add_to_index(HttpSession* session);

// One index line: the path before the first TAB, the decimal count after it (saturated).
struct IndexLine {
  std::string path;
  std::uint64_t count = 0;
  bool has_tab = false;
};
// `line` without its LF; a CR before it is ignored.
IndexLine parse_index_line(const char* line, std::size_t length);

// The total and the size limit: "sum" as an unsigned count, and the trigger and target of
// "size" (megabytes of 1,000,000 bytes): trigger 95%, target 25%.
std::uint64_t cache_total();
void write_cache_total(std::uint64_t total);
void size_limits(std::int64_t* trigger, std::int64_t* target);
// Deletes the oldest copies (index order) until the total is at most `target`; the new total.
std::uint64_t trim_cache(std::uint64_t total, std::uint64_t target);
// Deletes everything inside the cache root and sets "sum" to 0: 1 done, 0 no cache root.
int empty_cache();

}  // namespace qp
