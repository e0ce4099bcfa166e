/*
 * Walks the system's interface list once and turns the first matching IPv4 address into text.
 */
#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace qp {

std::string interface_address(const char* prefix) {
  std::string found;
  ifaddrs* list = nullptr;
  if (!prefix || ::getifaddrs(&list) != 0) return found;
  std::size_t n = std::strlen(prefix);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs leaves ifa_addr null for an interface without an address, so that test must come
    // before sa_family is read.
    if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (std::strncmp(i->ifa_name, prefix, n) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) {
      found = text;
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace qp
