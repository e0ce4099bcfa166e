// The file a local web server request names under the web root, from the request text as the
// browser sent it: the URL's path with its escapes decoded, then the folder's default page and
// the .htm and .html fallbacks. Nothing outside the web root is ever named: a ".." part
// (escaped or not) or a zero byte (which would cut the name short) is refused, and the file found is compared with the
// root by their real paths, so no link leads out.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qp {

// The path after the host (without its first "/", without the query), the default page when
// it is empty, one final "/" dropped, escapes decoded ("%" and two characters read as hex,
// other characters counting as 0; a "%" without two characters after it ends the path).
// nullopt when the path must not be served.
std::optional<std::string> web_root_request_path(std::string_view request_text, std::string_view default_page);

inline constexpr const char* DEFAULT_PAGE = "index.htm";

// The real path of the file to serve, inside the root; "" when there is none. A folder is
// served its default page (DEFAULT_PAGE when `default_page` is empty); a name that does not
// exist is tried with its last part cut at its first "." and ".htm" appended, then ".html".
std::string find_local_page(const std::string& root, std::string_view request_text, const std::string& default_page);

}  // namespace qp
