// What a browser's request head becomes on its way straight to a web server: the request line
// in origin form (the path from the first "/" after the host, "/" when there is none), the
// Host of the request's URL in place of any the browser sent, and none of the headers that
// belong to the hop to this proxy (Proxy-Authorization, Proxy-Connection, Keep-Alive, TE,
// Upgrade, Connection and the headers it names), but a "close" the browser's Connection named,
// which the server is given as "Connection: close". Every other header goes on as it came.
#pragma once
#include <string>
#include <string_view>

namespace qp {

// `head`: the complete head as the browser sent it (absolute form); `authority`: the host and
// port of its URL as written, without a user name and password.
std::string origin_request(std::string_view head, std::string_view authority);

}  // namespace qp
