// The process-wide runtime values, and choosing the machine address the listeners bind to.
#include <cstring>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "platform/socket.h"

namespace qp {

Runtime runtime;

namespace {

constexpr std::size_t MAX_LISTED_ADDRESSES = 20;
constexpr std::size_t ADDRESS_TEXT = 32;  // dotted text of up to 31 characters

void copy_text(char* out, std::size_t size, const std::string& text) {
  if (size == 0) return;
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

int choose_machine_address(int mode, char* address, std::size_t address_size, char* name,
                           std::size_t name_size) {
  std::string host = host_name();
  if (host.empty()) return 0;
  copy_text(name, name_size, host.substr(0, 259));

  // The own host name's lookup answers with the machine's addresses.
  std::vector<std::string> listed = machine_addresses();
  if (listed.size() > MAX_LISTED_ADDRESSES) listed.resize(MAX_LISTED_ADDRESSES);
  for (auto& a : listed) a = a.substr(0, ADDRESS_TEXT - 1);
  std::string stored = read_text("main", "address", "", 512);

  std::string taken;
  if (mode == 1 && !listed.empty()) {
    taken = listed[static_cast<std::size_t>(address_dialog(listed, stored.c_str()))];
  } else if (listed.empty()) {
    return 0;
  } else if (listed.size() == 1) {
    taken = listed.front();
  } else {
    for (const auto& a : listed) {
      if (a == stored) taken = a;  // exact, character for character
    }
    if (taken.empty()) taken = listed[static_cast<std::size_t>(address_dialog(listed, stored.c_str()))];
  }
  copy_text(address, address_size, taken);
  write_text("main", "address", taken.c_str());
  write_text("main", "node", host.c_str());
  return 1;
}

}  // namespace qp
