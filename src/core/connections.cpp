/*
 * Keeps the panel's rows in one program-wide list, in the order they were added. Each call that
 * alters the list, and a plain refresh, goes through changed(), which raises the revision and then
 * calls the observer, if one is set.
 */
#include "core/connections.h"

namespace qp {
namespace {

std::vector<ConnectionsRow> rows;
std::uint64_t revision = 0;
ConnectionsObserver observer = nullptr;
void* observer_context = nullptr;

void changed() {
  ++revision;
  if (observer) observer(observer_context);
}

}  // namespace

void add_connections_row(const char* name, int row_kind) {
  if (!name) return;
  for (const auto& r : rows) {
    if (r.name == name) return;
  }
  rows.push_back({name, row_kind});
  changed();
}

void remove_connections_row(const char* name) {
  if (!name) return;
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (it->name == name) {
      // erase() invalidates the iterator, so the loop must end here.
      rows.erase(it);
      changed();
      return;
    }
  }
}

void refresh_connections_panel() { changed(); }

const std::vector<ConnectionsRow>& connections_rows() { return rows; }

void clear_connections_rows() {
  rows.clear();
  changed();
}

std::uint64_t connections_revision() { return revision; }

void set_connections_observer(ConnectionsObserver o, void* context) {
  observer = o;
  observer_context = context;
}

}  // namespace qp
