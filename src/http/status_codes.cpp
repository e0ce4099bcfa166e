// The status table. Pages go out as HTTP/1.0 with Connection: close: the caller ends the
// connection after most of them, and a client must not wait for a next reply on it.
#include "http/status_codes.h"

#include <cstdio>

namespace qp {
namespace {

struct StatusRow {
  HttpStatus status;
  const char* reason;
};

constexpr StatusRow STATUS_TABLE[] = {
    {HttpStatus::bad_request, "Bad Request"},
    {HttpStatus::forbidden, "Forbidden"},
    {HttpStatus::not_found, "Not Found"},
    {HttpStatus::request_too_large, "Request Header Fields Too Large"},
    {HttpStatus::not_implemented, "Not Implemented"},
    {HttpStatus::bad_gateway, "Bad Gateway"},
    {HttpStatus::service_unavailable, "Service Unavailable"},
    {HttpStatus::gateway_timeout, "Gateway Timeout"},
    {HttpStatus::loop_detected, "Loop Detected"},
};

}  // namespace

int status_code(HttpStatus status) { return static_cast<int>(status); }

const char* status_reason(HttpStatus status) {
  for (const StatusRow& row : STATUS_TABLE)
    if (row.status == status) return row.reason;
  return "Error";  // unreachable while every enumerator has its row
}

std::string page_header(HttpStatus status, std::size_t page_length) {
  char header[200];
  int n = std::snprintf(header, sizeof header,
                        "HTTP/1.0 %d %s\r\nContent-Type: text/html\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                        status_code(status), status_reason(status), page_length);
  return std::string(header, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace qp
