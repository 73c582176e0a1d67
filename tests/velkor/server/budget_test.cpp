// The shared budgets' order of granting, with work that needs several units at once.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <functional>
#include <string>

#include "velkor/utils/budget.h"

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

}  // namespace
