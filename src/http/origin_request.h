// What a browser's request head becomes on its way on. Straight to a web server: the request line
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

// The Via header (RFC 9110 7.6.3) of each request the proxy forwards, to a web server or an
// upstream proxy: "Via: <version> <pseudonym>", the version the browser spoke, added before
// the head's empty line. A request that already carries it has come back to this proxy (an
// upstream proxy that leads here, perhaps through others), and forwarding it again would go
// round until the descriptors ran out.
std::string with_own_via(std::string_view head);
bool carries_own_via(std::string_view head);
// This run's pseudonym ("quellport-" and eight hexadecimal digits), for the tests.
std::string_view own_via_pseudonym();

}  // namespace qp
