// The status codes of the pages the proxy writes itself, and the line each goes out behind.
// One table for every page sender: the HTTP side's error and message pages, the access
// checks' refusals, the local web server and the FTP gateway.
#pragma once
#include <string>

namespace qp {

enum class HttpStatus {
  bad_request = 400,            // a request that can never be proxied
  forbidden = 403,              // refused by the access rules
  not_found = 404,              // a local page that does not exist
  request_too_large = 431,      // a request head beyond the request text
  not_implemented = 501,        // a method or a service this proxy does not offer
  bad_gateway = 502,            // the server's name or connection failed
  service_unavailable = 503,    // the line could not be brought up
  gateway_timeout = 504,        // the server did not answer in time
  loop_detected = 508,          // a request that has come back to this proxy
};

int status_code(HttpStatus status);
// The reason phrase of the status line ("Bad Gateway").
const char* status_reason(HttpStatus status);
// "HTTP/1.0 <code> <reason>\r\n", then Content-Type: text/html, Content-Length and
// Connection: close, and the empty line: what goes in front of a page of `page_length` bytes.
std::string page_header(HttpStatus status, std::size_t page_length);

}  // namespace qp
