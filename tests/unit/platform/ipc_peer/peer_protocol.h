// What the IPC test peer answers; shared by the peer and the tests that drive it.
#pragma once
#include "platform/window.h"

namespace qp::peer {

inline constexpr const char* kPeerClass = "QpPeer";

// Sent to the peer's published window.
inline constexpr unsigned kEcho = WM_USER + 100;         // returns wParam * 3 + lParam
inline constexpr unsigned kWriteBack = WM_USER + 101;    // WM_SETTEXT kAnswers[lParam] to the sender's window wParam; returns 1
inline constexpr unsigned kAddStrings = WM_USER + 102;   // CB_ADDSTRING kProfiles to the sender's window wParam; returns 100 + sum of results
inline constexpr unsigned kNested = WM_USER + 103;       // sends kAskBack(lParam) to the sender's window wParam; returns its result + 1
inline constexpr unsigned kNeverAnswer = WM_USER + 104;  // sleeps in the procedure until killed
inline constexpr unsigned kExitNow = WM_USER + 105;      // ends the peer inside the procedure
inline constexpr unsigned kPostBack = WM_USER + 106;     // posts WM_SETTEXT "posted <lParam>" to the sender's window wParam
inline constexpr unsigned kReportText = WM_USER + 107;   // WM_SETTEXT of its own text to the sender's window wParam; returns the length
inline constexpr unsigned kPostThenSend = WM_USER + 108; // posts kLater, then sends WM_SETTEXT "sent" to the sender's window wParam
inline constexpr unsigned kWriteLater = WM_USER + 109;   // returns 0; afterwards, from its own loop, WM_SETTEXT kAnswers[lParam] to wParam
inline constexpr unsigned kDoWrite = WM_USER + 110;      // the peer's own: the delayed write of kWriteLater
// CB_ADDSTRING to the peer returns the length of the string it received.

// Sent by the peer to the test's windows.
inline constexpr unsigned kAskBack = WM_USER + 200;  // the test answers with a send of kEcho back to the peer
inline constexpr unsigned kLater = WM_USER + 201;    // a post the test logs
inline constexpr unsigned kProbe = WM_USER + 300;    // the probe mode's send to a window the test published
inline constexpr unsigned kRawPost = WM_USER + 301;  // the garbage mode's hand-made valid POST
inline constexpr unsigned kAfterGarbage = WM_USER + 302;  // the garbage mode's post through the library

inline constexpr const char* kAnswers[] = {"OK", "FAIL no dial tone", "BUSY"};
inline constexpr const char* kProfiles[] = {"first profile", "second profile"};

}  // namespace qp::peer
