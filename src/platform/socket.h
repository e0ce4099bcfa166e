// Sockets with asynchronous selection in the manner of Windows Sockets 1.1.
// A socket is its descriptor; 0 and -1 are never sockets (descriptors 0 to 2 are kept open).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/window.h"

namespace qp {

using Socket = int;
inline constexpr Socket INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Network events, with their Windows values.
inline constexpr long FD_READ = 1;
inline constexpr long FD_WRITE = 2;
inline constexpr long FD_OOB = 4;
inline constexpr long FD_ACCEPT = 8;
inline constexpr long FD_CONNECT = 16;
inline constexpr long FD_CLOSE = 32;

// Error numbers the engine compares and traces.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// The event and error packed into a socket message's lParam, and unpacked.
constexpr LParam select_lparam(long event, int error) { return static_cast<LParam>(event | (static_cast<long>(error) << 16)); }
constexpr long select_event(LParam lparam) { return static_cast<long>(lparam & 0xFFFF); }
constexpr int select_error(LParam lparam) { return static_cast<int>((lparam >> 16) & 0xFFFF); }

// An IPv4 socket address of 16 bytes, laid out as the system's: family, port and address in
// network byte order, 8 bytes of zero.
struct SockAddr4 {
  std::uint16_t family = 2;
  std::uint16_t port = 0;        // network order
  std::uint32_t address = 0;     // network order
  std::uint8_t zero[8] = {};
};
static_assert(sizeof(SockAddr4) == 16);

inline constexpr std::uint32_t INADDR_NONE_NET = 0xFFFFFFFFu;
std::uint16_t host_to_net16(std::uint16_t);
std::uint16_t net_to_host16(std::uint16_t);
std::uint32_t host_to_net32(std::uint32_t);
std::uint32_t net_to_host32(std::uint32_t);
// Dotted text to a network-order address; INADDR_NONE_NET when the text is not one.
std::uint32_t parse_ipv4(const char* text);
// Network-order address to dotted text.
std::string format_ipv4(std::uint32_t address);
SockAddr4 make_addr(std::uint32_t address_net, std::uint16_t port_host);

// The last error of a socket call on this thread, as a Windows Sockets number.
int last_error();
void set_last_error(int error);

// Creation; INVALID_SOCKET on failure. Sockets start blocking, as on Windows.
Socket open_stream_socket();
Socket open_datagram_socket();
// Each returns 0 or SOCKET_ERROR, or a count as the system call does.
int bind_socket(Socket, const SockAddr4&);
// The queue is at least the system's largest (somaxconn), whatever `backlog` asks for.
int listen_socket(Socket, int backlog);
// The new socket inherits the listener's asynchronous selection (as on Windows).
// A handler takes up to ACCEPT_BATCH connections per FD_ACCEPT, accepting until the accept
// would block: a notice posted again after each accept waits behind every busy socket's, so
// one accept per notice takes a full listen queue at a few connections a second. A notice
// the batch made needless (nothing waits any more) is not delivered. After an accept failed
// otherwise (no descriptor left) FD_ACCEPT comes again when a descriptor is closed through
// this layer or files.h, or another connection arrives; never at once, which would spin.
inline constexpr int ACCEPT_BATCH = 128;
Socket accept_socket(Socket, SockAddr4* peer);
// Non-blocking once registered: SOCKET_ERROR with WSAEWOULDBLOCK, then FD_CONNECT.
int connect_socket(Socket, const SockAddr4&);
// `flags`: RECV_PEEK leaves the bytes waiting (the system's and Windows' value alike).
inline constexpr int RECV_PEEK = 2;
int recv_socket(Socket, void* buffer, int length, int flags = 0);
// recv_socket's flag that looks at the data without taking it (MSG_PEEK).
inline constexpr int RECEIVE_PEEK = 2;
int send_socket(Socket, const void* data, int length, int flags = 0);
// A receive on stream socket `from` followed by sends on stream socket `to` until all went or
// one failed, with the bytes kept inside the system where it can (a kernel pipe) instead of
// being copied through the process. Returns what recv_socket would: the count taken from
// `from`, 0 at its end, SOCKET_ERROR with last_error(). *delivered is the part that reached
// `to`; *send_error is 0 when all of it did, else the failing send's error. The undelivered
// rest (count minus delivered, at most `length` bytes) is copied into `rest`, so nothing is
// lost when `to` is full. Both sockets must be non-blocking (registered). `batch`: the caller
// moves again at once while this one delivered everything (its answer tells what is left), so
// the layer need not ask whether more waits; the FD_READ that follows may then be spurious.
int move_stream_bytes(Socket from, Socket to, int length, char* rest, int* delivered, int* send_error,
                      bool batch = false);
int recv_from_socket(Socket, void* buffer, int length, SockAddr4* from);
int send_to_socket(Socket, const void* data, int length, const SockAddr4& to);
inline constexpr int SD_RECEIVE = 0, SD_SEND = 1, SD_BOTH = 2;
int shutdown_socket(Socket, int how);
// Also drops the socket's registration and its notifications still waiting in the queue.
int close_socket(Socket);
int socket_name(Socket, SockAddr4* out);
int peer_name(Socket, SockAddr4* out);
// Bytes waiting to be read (the FIONREAD question); -1 on error.
int bytes_waiting(Socket);

// The options the engine uses, in their nearest Linux forms.
int set_dont_linger(Socket);          // close returns at once, the system finishes sending
int set_linger(Socket, int seconds);  // close waits up to seconds; 0 resets the connection
int set_oob_inline(Socket, bool on);
int set_send_buffer(Socket, int bytes);  // 0 asks for the smallest buffer the system allows
int set_reuse_address(Socket, bool on);
int set_broadcast(Socket, bool on);
// Sends small blocks at once instead of waiting for the peer's acknowledgement of the last
// (TCP_NODELAY): a relay must not add the peer's delayed-ACK time to every exchange.
int set_no_delay(Socket, bool on);

// Asks for `message` to `window` on each of `events` (FD_ bits); replaces the earlier request,
// makes the socket non-blocking; events 0 switches notifications off. wParam is the socket,
// lParam select_lparam(event, error). Waiting notifications of the socket are removed first,
// then whatever holds now is posted. 0 or SOCKET_ERROR.
int async_select(Socket, Hwnd window, unsigned message, long events);

// Asynchronous host lookup. The answer arrives as `message` to `window` with the handle in
// wParam and select_lparam(length, error) in lParam; `buffer` then holds a HostEntry.
// 0 on failure (last_error() says why). Handles are never reused. A lookup still unanswered
// after LOOKUP_TIMEOUT_MS is answered with WSATRY_AGAIN; slow names never hold others up.
using LookupHandle = std::uintptr_t;
inline constexpr unsigned LOOKUP_TIMEOUT_MS = 15000;
LookupHandle async_get_host_by_name(Hwnd window, unsigned message, const char* name, void* buffer, int size);
// The name of a network-order address, looked up the same way: `buffer` then holds the name,
// zero-terminated, and the length counts the zero byte (with WSAENOBUFS: the size it needs).
// No name gives WSAHOST_NOT_FOUND.
LookupHandle async_get_host_by_address(Hwnd window, unsigned message, std::uint32_t address, void* buffer, int size);
// After this no answer comes for the handle. 0 or SOCKET_ERROR (unknown or already answered).
int cancel_async_request(LookupHandle);

// What a lookup answer writes into the caller's buffer.
struct HostEntry {
  std::int16_t family;          // 2
  std::int16_t address_length;  // 4
  std::int32_t address_count;
  std::uint32_t addresses[1];   // network order; address_count of them follow in the buffer
};
inline constexpr int HOST_ENTRY_MAX_ADDRESSES = 35;
// The i-th address of an answer, INADDR_NONE_NET when there is none.
std::uint32_t host_entry_address(const void* buffer, int i);

// Blocking name functions.
std::string host_name();
// Addresses of a name (dotted text answers as itself); empty on failure.
std::vector<std::uint32_t> resolve_blocking(const char* name);
// Reverse lookup of a network-order address; empty on failure.
std::string reverse_lookup(std::uint32_t address);

// This machine's IPv4 addresses: interfaces that are up, loopback excluded, in interface order,
// or QUELLPORT_ADDRESSES (comma-separated) when set. Answers every lookup of the own host name.
std::vector<std::string> machine_addresses();

}  // namespace qp
