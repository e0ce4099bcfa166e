// Inside the platform layer only: how its parts hook descriptors into the one epoll set and
// tag the notifications they queue.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/window.h"

namespace qp::detail {

// Called on the engine thread from the loop with the epoll event bits that were reported.
using FdHandler = void (*)(int fd, std::uint32_t epoll_events, void* context);
// Adds fd to the epoll set with `epoll_events` (EPOLLET included where wanted); replaces an
// earlier watch of the same fd.
bool loop_watch(int fd, std::uint32_t epoll_events, FdHandler handler, void* context);
void loop_unwatch(int fd);

// A queued message whose `tag` is checked again just before dispatch; the socket layer drops
// notifications of a socket that was re-registered or closed since they were queued.
bool post_tagged(Hwnd window, unsigned message, WParam wparam, LParam lparam, std::uint64_t tag);
using TagCheck = bool (*)(const Message& message, std::uint64_t tag);
void set_tag_check(TagCheck check);

// Runs one non-blocking round of the epoll set (used by pump_messages and blocking waits).
void poll_descriptors_now();

// Windows of other programs: the IPC part supplies these and window.cpp calls them.
struct RemoteHooks {
  Hwnd (*find)(const char* class_name, const char* title) = nullptr;
  void (*append_top_level)(std::vector<Hwnd>& out) = nullptr;
  bool (*is_remote)(Hwnd) = nullptr;
  bool (*alive)(Hwnd) = nullptr;  // its program is still there (is_window asks)
  bool (*post)(Hwnd, unsigned, WParam, LParam) = nullptr;
  LResult (*send)(Hwnd, unsigned, WParam, LParam) = nullptr;
  std::string (*text)(Hwnd) = nullptr;
  void (*destroyed)(Hwnd) = nullptr;  // a local window went away: unpublish it
};
void set_remote_hooks(const RemoteHooks& hooks);
// Supplied by ipc.cpp, which calls set_remote_hooks from it. window.cpp calls it before its
// first look at remote windows, so a program that never calls an ipc.h function (the proxy
// finding the dial-up helper) still reaches them, and ipc.cpp is linked in.
void register_remote_hooks();
// Reserves a fresh window handle number for a remote window proxy.
Hwnd allocate_handle();

}  // namespace qp::detail
