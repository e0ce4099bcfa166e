// The FTP gateway's log-on settings ([ProxyServices]) and their defaults, shared by the
// gateway and the Services page that edits them.
#pragma once

namespace qp {

inline constexpr const char DEFAULT_FTP_USER[] = "anonymous";
// An anonymous log-on's password is by custom an e-mail address; this one reaches nobody.
inline constexpr const char DEFAULT_FTP_PASSWORD[] = "anonymous@example.com";

}  // namespace qp
