// Tests of the fork owner. This binary makes no runtime and no arena, so the test's own pieces
// take their slots.
#include "vantrel/support/fork_owner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "vantrel/support/check.h"

namespace vantrel {
namespace {

// What the pieces' handlers did, in order, in this process.
std::string calls;

template <char Name>
struct Piece {
  void before_fork() { calls += std::string("b") + Name; }
  void after_fork_in_parent() { calls += std::string("p") + Name; }
  void after_fork_in_child() { calls += std::string("c") + Name; }
};

// Locks are taken in the pieces' order and given back in the reverse one, on both sides, and the
// child counts its generation before any piece resets. Registered out of order on purpose: the
// order is the enum's, not the registrations'.
TEST(ForkOwner, CallsThePiecesInLockOrderAndCountsTheGeneration) {
  static Piece<'3'> last;
  static Piece<'1'> first;
  static Piece<'2'> middle;
  register_for_fork(ForkPiece::arena_pool, last);
  register_for_fork(ForkPiece::runtime_cell, first);
  register_for_fork(ForkPiece::live_work, middle);
  calls.clear();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(calls == "b1b2b3c3c2c1" && fork_generation() == 1 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0) << "the child saw other calls or generation";
  EXPECT_EQ(calls, "b1b2b3p3p2p1");
  EXPECT_EQ(fork_generation(), 0u);

  // A second registration of a piece is a broken invariant.
  static Piece<'x'> again;
  try {
    register_for_fork(ForkPiece::live_work, again);
    FAIL() << "registered twice";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "a piece of per-process state registered for fork twice");
  }
}

// A piece that registers while a fork runs (here: from inside an earlier piece's handler) takes no
// part in that fork: it gets no after-fork handler for a lock the fork never took. The next fork
// includes it.
TEST(ForkOwner, APieceRegisteringDuringAForkSitsThatForkOut) {
  struct Late {
    void before_fork() { calls += "bL"; }
    void after_fork_in_parent() { calls += "pL"; }
    void after_fork_in_child() { calls += "cL"; }
  };
  struct Registering {
    void before_fork() {
      calls += "bR";
      static Late late;
      if (!registered_for_fork(ForkPiece::owned_fds)) register_for_fork(ForkPiece::owned_fds, late);
    }
    void after_fork_in_parent() { calls += "pR"; }
    void after_fork_in_child() { calls += "cR"; }
  };
  static Registering registering;
  // Registers a piece that comes earlier in the lock order, which this fork has passed.
  register_for_fork(ForkPiece::stop_service, registering);
  auto fork_and_check = [](std::initializer_list<const char*> parent_has, const char* lacks) {
    calls.clear();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(calls.find("cR") != std::string::npos ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    for (const char* call : parent_has) EXPECT_NE(calls.find(call), std::string::npos) << calls;
    if (lacks) {
      EXPECT_EQ(calls.find(lacks), std::string::npos) << calls;
    }
  };
  fork_and_check({"bR", "pR"}, "L");
  EXPECT_TRUE(registered_for_fork(ForkPiece::owned_fds));
  fork_and_check({"bR", "pR", "bL", "pL"}, nullptr);
}

}  // namespace
}  // namespace vantrel
