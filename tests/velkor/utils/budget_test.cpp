// The shared budgets' order of granting, with work that needs several units at once; the table of
// budgets: their sizes, their names in the log and their labels.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <functional>
#include <set>
#include <string>

#include "velkor/utils/budget.h"
#include "velkor/utils/resources.h"

namespace {

using velkor::Budget;

// Waits on one executor, and what they heard in order: "a+ b- " is a granted, then b withdrawn.
class BudgetOrder : public ::testing::Test {
 protected:
  std::function<void(bool)> note(const char* who) {
    return [this, who](bool got) { log_ += std::string(who) + (got ? "+ " : "- "); };
  }
  // Runs what the budget posted.
  std::string heard() {
    io.restart();
    io.run();
    return log_;
  }
  asio::io_context io;
  Budget b{"test", 4};

 private:
  std::string log_;
};

TEST_F(BudgetOrder, ALargeWaitIsNotOvertakenBySmallerOnesBehindIt) {
  ASSERT_TRUE(b.tryTake(3));
  b.wait(io.get_executor(), note("a"), 2);
  b.wait(io.get_executor(), note("b"), 1);
  // One unit is free, but the first in line needs two: nobody behind it goes first.
  EXPECT_FALSE(b.tryTake(1));
  EXPECT_EQ(heard(), "");
  EXPECT_EQ(b.waiting(), 2);
  b.give(3);
  EXPECT_EQ(heard(), "a+ b+ ");
  EXPECT_EQ(b.inUse(), 3);
  EXPECT_EQ(b.waiting(), 0);
}

TEST_F(BudgetOrder, WithdrawingTheFirstInLineLetsTheNextOnesIn) {
  ASSERT_TRUE(b.tryTake(3));
  const uint64_t a = b.wait(io.get_executor(), note("a"), 4);
  b.wait(io.get_executor(), note("b"), 1);
  EXPECT_TRUE(b.withdraw(a));
  EXPECT_FALSE(b.withdraw(a));
  EXPECT_EQ(heard(), "a- b+ ");
  EXPECT_EQ(b.inUse(), 4);
}

TEST_F(BudgetOrder, MoreThanTheCapacityIsTakenAsAllOfItAndGivenBackWhole) {
  EXPECT_EQ(b.fit(10), 4);
  EXPECT_EQ(b.fit(0), 1);
  {
    ASSERT_TRUE(b.tryTake(10));
    Budget::Unit held(&b, 10);
    EXPECT_EQ(held.units(), 4);
    EXPECT_EQ(b.inUse(), 4);
    EXPECT_FALSE(b.tryTake(1));
  }
  EXPECT_EQ(b.inUse(), 0);
  EXPECT_TRUE(b.tryTake(4));
}

// Each budget's size from the descriptor limit: a small limit, the system's usual 1024, the unit's.
TEST(BudgetRows, EachBudgetIsSizedFromTheDescriptorLimit) {
  namespace budgets = velkor::budgets;
  const struct {
    budgets::Id id;
    int64_t limit, size;
  } cases[] = {
      {budgets::Id::Probes, 1024, 16384},
      {budgets::Id::Probes, 1048576, 16384},
      // The limit less a quarter of it (256 to 4096) and 8 per probe run (the own host's too), at least 16.
      {budgets::Id::Sockets, 100, 16},
      {budgets::Id::Sockets, 1024, 624},
      {budgets::Id::Sockets, 1048576, 1043952},
      // A 64th of the limit, 4 to 64.
      {budgets::Id::ProbeRuns, 100, 4},
      {budgets::Id::ProbeRuns, 1024, 16},
      {budgets::Id::ProbeRuns, 1048576, 64},
      // Two, whatever the limit.
      {budgets::Id::OwnProbeRuns, 100, 2},
      {budgets::Id::OwnProbeRuns, 1048576, 2},
      // An eighth of the limit, 16 to 1024.
      {budgets::Id::Lookups, 100, 16},
      {budgets::Id::Lookups, 1024, 128},
      {budgets::Id::Lookups, 1048576, 1024},
  };
  std::set<budgets::Id> seen;
  for (const auto& c : cases) {
    const auto& row = budgets::kRows[static_cast<size_t>(c.id)];
    EXPECT_EQ(row.size(c.limit), c.size) << row.label << " at " << c.limit;
    seen.insert(c.id);
  }
  EXPECT_EQ(seen.size(), budgets::kRows.size()) << "a budget without its sizes here";
}

TEST(BudgetRows, TheLogAndTheBudgetsNamesComeFromTheRows) {
  namespace budgets = velkor::budgets;
  EXPECT_EQ(budgets::of(budgets::Id::Probes).capacity(), budgets::kMaxProbesInFlight);
  budgets::Figures f;
  int64_t v = 1;
  for (size_t i = 0; i < f.budgets.size(); ++i) {
    f.budgets[i] = budgets::Held{&budgets::kRows[i], v, v + 1, v + 2};
    v += 10;
  }
  f.connections = 7;
  f.refused = 8;
  f.descriptors = 9;
  EXPECT_EQ(budgets::describe(f),
            "probes 1/3 in flight (2 waiting), probe sockets 11/13 (12 waiting), probe runs 21/23 (22 waiting), "
            "own host's probe runs 31/33 (32 waiting), lookup descriptors 41/43 (42 waiting), connections 7, "
            "refused accepts 8, descriptors 9");
  const std::string labels[] = {"probes", "probe_sockets", "probe_runs", "own_probe_runs", "lookup_descriptors"};
  ASSERT_EQ(std::size(labels), budgets::kRows.size());
  for (size_t i = 0; i < budgets::kRows.size(); ++i) EXPECT_EQ(budgets::kRows[i].label, labels[i]);
}

// The figure counts the process's accepted sockets on the port: not its listener, not the far ends
// of connections it made itself, and an accepted socket no longer once it is closed.
TEST(Connections, CountsTheAcceptedSocketsOnThePort) {
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = listener.local_endpoint().port();
  EXPECT_EQ(velkor::connectionsOn(port), 0);
  tcp::socket a(io), b(io);
  a.connect(listener.local_endpoint());
  b.connect(listener.local_endpoint());
  tcp::socket first = listener.accept(), second = listener.accept();
  EXPECT_EQ(velkor::connectionsOn(port), 2);
  first.close();
  EXPECT_EQ(velkor::connectionsOn(port), 1);
  EXPECT_EQ(velkor::connectionsOn(0), 0);
}

}  // namespace
