// The service window's message handling: accepting clients, reading, relaying with
// back-pressure, draining and closing circuits. The protocol handlers build on these.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/pools.h"
#include "platform/window.h"

namespace qp {

inline constexpr const char* SERVICE_WINDOW_CLASS = "SOCK_WIND";
inline constexpr unsigned MSG_SERVICE_SOCKET = 2023;   // WM_USER + 999
inline constexpr unsigned MSG_SERVICE_BLOCKED = 2019;  // WM_USER + 995: write and close while blocked
inline constexpr unsigned MSG_SERVICE_LOOKUP = 1025;   // WM_USER + 1
inline constexpr unsigned MSG_SOCKS_UDP_LOOKUP = 1027; // WM_USER + 3
inline constexpr unsigned HANGUP_TIMER = 2;
inline constexpr unsigned HANGUP_DELAY_MS = 3000;

// One receive never reads more than this; the pending buffer holds as much plus a zero byte.
inline constexpr int RECEIVE_LIMIT = 32767;

LResult service_window_proc(Hwnd, unsigned message, WParam, LParam);

// Every circuit record the engine uses comes from here: the generation tells a record reused
// for a new circuit from the one a handler was working on before it pumped the queue.
RelayCircuit* obtain_relay_circuit();
std::uint64_t circuit_generation(const RelayCircuit*);
// True while `circuit` is still the circuit of generation `generation`.
bool circuit_alive(const RelayCircuit* circuit, std::uint64_t generation);
// Pumps the message queue (as the SOCKS replies do); false when that ended the circuit.
bool pump_keeping(RelayCircuit* circuit);

// Registers a socket with the service window: message 2023 with `events`.
int register_service_socket(Socket, long events);
// The same for a blocked socket: message 2019, write and close.
int register_blocked_socket(Socket);
// Marks the circuit blocked until `destination` takes its pending block, and registers it so.
int block_towards(RelayCircuit*, Socket destination);

// Sends `length` bytes read from `reading` on `other`; what cannot go now waits in the pending
// buffer and `reading` is not read again until it has gone. `data` must not be the pending
// buffer itself.
void relay_bytes(RelayCircuit*, Socket reading, Socket other, const char* data, int length);
// After the sends of a relayed block of `length` bytes, `sent` of which went: true when that
// is all of them; otherwise the others (`unsent`) wait in the pending buffer with `reading`
// paused, or another send error closed the circuit, and the answer is false.
bool relay_outcome(RelayCircuit*, Socket reading, Socket other, const char* unsent, int length, int sent, int error);
// Relays what the pending buffer holds (a collected control line) as one received chunk.
void relay_pending(RelayCircuit*, Socket reading, Socket other);
// Holds client bytes that arrived before the outbound side exists.
void hold_early_data(RelayCircuit*, Socket reading, const char* data, int length);
// Sends the held early data upstream once it exists. `kind` picks the traces: 0 FTP data
// connection, 4 SOCKS 4 bind, 5 SOCKS 5 bind. False when the circuit was closed; true when
// the caller must register both sockets for read and close (or a drain is under way: then
// the blocked flag is set and the caller registers nothing).
bool early_data_flush(RelayCircuit*, int kind);
// Appends to the pending buffer; false (nothing appended) when it would not fit.
bool append_pending(RelayCircuit*, const char* data, int length);
// Empties the pending buffer; its room goes back (core/buffers.h).
void clear_pending(RelayCircuit*);
// The proxy's own answer to the client, sent as relayed data: a full socket holds it as
// pending data and the client is not read until it has gone.
void answer_client(RelayCircuit*, const char* text);
// Sends a whole text on a socket; false when not all of it went.
bool send_text(Socket, const char* text);

// Copies text into a fixed buffer, cut to size - 1 characters and zero-terminated.
inline void copy_bounded(char* out, std::size_t size, const char* text) {
  if (size == 0) return;
  std::size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = 0;
}

// The engine's shared receive buffer (RECEIVE_LIMIT bytes and a zero byte).
char* receive_buffer();

// The address the proxy gives the internet for data connections: the dial-up connection's own
// address when dialling, else the last of this machine's addresses.
std::string outward_address();
// The address a server sees `connected` come from, to name in a PORT or EPRT: servers take data
// connections only to it (pyftpdlib and vsftpd at their defaults), and on a machine with several
// addresses the outward one need not be it. The outward address when it cannot be read.
std::string address_seen_by_peer(Socket connected);

}  // namespace qp
