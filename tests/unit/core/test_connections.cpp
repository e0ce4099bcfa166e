#include <gtest/gtest.h>

#include "core/connections.h"

using namespace qp;

TEST(ConnectionsRows, OneRowPerNameAndRemovalByExactName) {
  clear_connections_rows();
  int calls = 0;
  set_connections_observer([](void* c) { ++*static_cast<int*>(c); }, &calls);
  add_connections_row("Total", 0);
  add_connections_row("Web", 1);
  add_connections_row("Web", 1);  // the panel keeps one row per name
  ASSERT_EQ(connections_rows().size(), 2u);
  EXPECT_EQ(connections_rows()[1].name, "Web");
  EXPECT_EQ(connections_rows()[1].row_kind, 1);
  remove_connections_row("web");  // exact names only
  EXPECT_EQ(connections_rows().size(), 2u);
  remove_connections_row("Web");
  ASSERT_EQ(connections_rows().size(), 1u);
  EXPECT_EQ(connections_rows()[0].name, "Total");
  std::uint64_t before = connections_revision();
  refresh_connections_panel();
  EXPECT_EQ(connections_revision(), before + 1);
  EXPECT_EQ(calls, 4);  // two adds, one removal, one refresh
  set_connections_observer(nullptr, nullptr);
  clear_connections_rows();
}
