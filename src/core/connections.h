// The Connections in use panel's rows as a model; the main window draws it. Each row has a name
// and a row kind (0 "Total", 1 "Web", 2 "FTP", 3 "SOCKS", 4 "PNA", 5 "SMTP", 6 "POP3", 7 "NNTP",
// 8 "TCP"); the counts come from the record pools when the panel is drawn.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qp {

struct ConnectionsRow {
  std::string name;
  int row_kind = 0;
};

// Adds the row unless one with exactly that name exists.
void add_connections_row(const char* name, int row_kind);
// Deletes the row with exactly that name, if there is one.
void remove_connections_row(const char* name);
// Sessions or circuits came or went: the view redraws (the model counts the calls).
void refresh_connections_panel();

const std::vector<ConnectionsRow>& connections_rows();
void clear_connections_rows();
// Counts every change and refresh, so a view knows when to redraw.
std::uint64_t connections_revision();
using ConnectionsObserver = void (*)(void* context);
void set_connections_observer(ConnectionsObserver observer, void* context);

}  // namespace qp
