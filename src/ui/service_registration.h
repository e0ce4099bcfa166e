// Installing and removing the program as a systemd service from the Options page: Service.ini
// in the program folder, read by the service helper (tools/service), which writes the unit.
#pragma once
#include <string>

namespace qp::ui {

inline constexpr const char* SERVICE_HELPER = "quellport-service";
// How long the page waits for the helper; systemctl is asked not to block on the start.
inline constexpr unsigned SERVICE_HELPER_LIMIT_MS = 60000;

// A system that can run services: one whose init is systemd.
bool services_supported();

// "Install as Service" and "Uninstall as Service", boxes included. `interact` is the hidden
// "Interact with desktop" check box, which only removal passes on.
void install_as_service();
void uninstall_as_service(bool interact);

// Service.ini's three keys as the buttons write them.
bool write_service_ini(const std::string& command, bool gui);

// Test seams ("" restores each): the file whose presence says systemd runs, the helper program.
void set_systemd_marker(const std::string& path);
void set_service_helper(const std::string& path);

}  // namespace qp::ui
