// The dialler's other operations: the dial-up helper program, the profile list for the
// settings pages and the prod of the sibling mail server. The messages are shared with the
// helper program itself (tools/dialpilot).
#pragma once
#include <string>
#include <vector>

#include "platform/window.h"

namespace qp {

inline constexpr const char* HELPER_CLASS = "DialPilot";
inline constexpr const char* HELPER_TITLE = "dialpilot-main";
inline constexpr const char* HELPER_PROGRAM = "dialpilot";

// Messages to the helper.
inline constexpr unsigned DP_LINE_UP = WM_USER + 1;        // wParam 1 new, 0 existing; lParam listener
inline constexpr unsigned DP_CONNECTED = WM_USER + 3;      // non-zero: a connection is up
inline constexpr unsigned DP_HANG_UP = WM_USER + 4;        // wParam exchange box; lParam listener
inline constexpr unsigned DP_CLOSE = WM_USER + 6;          // the helper closes
inline constexpr unsigned DP_DIAL = WM_USER + 7;           // wParam, lParam exchange box; 0 started
inline constexpr unsigned DP_LIST_PROFILES = WM_USER + 8;  // wParam combo box: CB_ADDSTRING each
inline constexpr unsigned DP_ATTEMPT_OVER = WM_USER + 9;   // wParam exchange box; lParam listener
// To the sibling mail server.
inline constexpr unsigned MSG_MAIL_SERVER_PROD = WM_USER + 999;

// The helper's window, started from the program file's folder when none runs; 0 when it
// cannot be started or its window does not appear within about ten seconds.
Hwnd find_or_start_helper();
// The dial-up profiles the helper knows, in its order (the settings pages fill their lists
// from it).
std::vector<std::string> list_dialup_profiles();
// Sends 2023 to the first top-level window whose title contains "Quellmail" and not "About".
void prod_mail_server();

// Test seams: the helper program's path ("" is dialpilot beside the program file), and the
// dialler's state back to idle.
void set_helper_program(const std::string& path);
void reset_dialler();

}  // namespace qp
