// The service table read from any settings: start-up's reading of every service's lines, then
// the user-services page's restart. The machine address is one no interface has, so every
// listener fails to bind: the reading is exercised and no port is taken from a parallel test.
#include <cstdio>

#include "core/runtime.h"
#include "fuzz_support.h"
#include "services/service_config.h"
#include "services/service_table.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::snprintf(runtime.machine_address.data(), runtime.machine_address.size(), "192.0.2.1");
  fuzz::write_settings(std::string(reinterpret_cast<const char*>(data), size));
  start_all_services();
  for (const ServiceSlot& s : service_table)
    if (s.upstream_host[s.upstream_host.size() - 1] != '\0') fuzz::finding("upstream host not terminated");
  restart_user_defined_services();
  for (int slot = 0; slot < SERVICE_SLOTS; ++slot) halt_service(slot);
  fuzz::settle();
  return 0;
}
