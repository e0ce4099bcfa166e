// The path a local web server request names under the web root, from the request text as the
// browser sent it: the URL's path with its escapes decoded. Nothing that may lead outside the
// web root gets through: a ".." part (escaped or not), a decoded zero byte.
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

}  // namespace qp
