// Starting, halting, reopening and moving the service slots' listeners.
// The table itself and start_all_services are declared in services/service_table.h.
#pragma once
#include "platform/socket.h"

namespace qp {

// Default upstream name servers (the DNS proxy uses both; the table keeps the primary).
inline constexpr const char DEFAULT_PRIMARY_DNS[] = "9.9.9.9";
inline constexpr const char DEFAULT_SECONDARY_DNS[] = "149.112.112.112";

// Opens the slot's listening (or, for DNS and SLP, datagram) socket on local_port, creating the
// service window first when it does not exist. The new socket, or 0 on failure (reported).
Socket open_service_listener(int local_port, int slot, int restarted);
// Closes the slot's listener with its halt line; destroys the service window when no slot runs
// any more. Always 1.
int halt_service(int slot);
// Slots 0, 1 and 2 only: re-reads the service's settings and opens its listener.
int reopen_mail_or_news_service(int slot);
// Moves a service to new_port, also one whose listener is not open (an earlier move failed):
// DNS and SLP get their circuit then. 1 on success (or equal ports, when nothing is done), 0
// when the new listener cannot be opened or no circuit can be had (the slot is then not running).
int move_service(int slot, int old_port, int new_port);
void restart_user_defined_services();
void halt_user_defined_services();

// The name a kind goes by in start and failure lines ("SMTP" ... "Additional").
const char* service_kind_name(int slot);

// The services the Services page switches at run time.
enum class SpecialService { socks, dns, pna };
// The first slot from 3 that carries `kind`'s flag (running or not), or -1.
int special_service_slot(SpecialService kind);
// Starts `kind` in the first slot from 3 whose listener is 0 and that holds no other special
// service: the slot is cleared, given both ports and the flag, and opened with the restarted
// flag 0; DNS gets its permanent circuit. The slot, -1 when none is free, -2 when the DNS
// circuit could not be had (" Out of memory" was shown). A listener that cannot be opened is
// reported by open_service_listener; the slot keeps the flag all the same.
int start_special_service(SpecialService kind, int local_port, int upstream_port);
// Brings `kind` from what a page recorded (was_on at old_port) to what it shows: halted,
// started, or moved to `port`. 1 done, 0 the moved listener could not be opened, -2 DNS had no
// circuit record. The Services page and the setup wizard switch with it.
int switch_special_service(SpecialService kind, bool was_on, int old_port, bool on, int port, int upstream);

}  // namespace qp
