// Who tells of the end of an agent's process: each way into and out of the phases, once.
#include "core/providers/exit_phases.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace parley {
namespace {

using Phase = ExitPhases::Phase;

// Each case starts from one phase and gets one exit with code 4. Only Running tells, and Starting
// only records the exit for started to report.
TEST(ExitPhases, AnExitIsNewsOnlyWhileRunning) {
  struct Case {
    Phase phase;
    bool told;
    Phase after;
  };
  const std::vector<Case> cases = {
      {Phase::Running, true, Phase::Ended},
      {Phase::Ended, false, Phase::Ended},  // its loss was told already
      {Phase::Stopping, false, Phase::Stopping},
      {Phase::Starting, false, Phase::ExitedStarting},
      {Phase::ExitedStarting, false, Phase::ExitedStarting},
  };
  for (const Case& c : cases) {
    ExitPhases phases(c.phase);
    EXPECT_EQ(phases.exited(4), c.told) << static_cast<int>(c.phase);
    EXPECT_EQ(phases.phase(), c.after) << static_cast<int>(c.phase);
  }
}

// lost succeeds only from Running. Whichever of lost or exited moves the phase first leaves the
// other with nothing to tell.
TEST(ExitPhases, TheFirstToSeeTheProcessLostTells) {
  ExitPhases lost;
  EXPECT_TRUE(lost.lost());
  EXPECT_FALSE(lost.lost());
  EXPECT_FALSE(lost.exited(0)) << "its exit is no second crash";

  ExitPhases exited;
  EXPECT_TRUE(exited.exited(9));
  EXPECT_FALSE(exited.lost());

  ExitPhases stopped;
  stopped.stopping();
  EXPECT_FALSE(stopped.lost());
  EXPECT_FALSE(stopped.exited(0));
  EXPECT_EQ(stopped.phase(), Phase::Stopping);

  ExitPhases starting(Phase::Starting);
  EXPECT_FALSE(starting.lost()) << "nothing runs yet that could be lost";
}

// started either moves Starting to Running and answers nothing, or finds an exit recorded during
// the start-up and answers its code, once.
TEST(ExitPhases, AStartUpDecidesAboutAnExitDuringIt) {
  ExitPhases stood(Phase::Starting);
  EXPECT_EQ(stood.started(), std::nullopt);
  EXPECT_EQ(stood.phase(), Phase::Running);
  EXPECT_TRUE(stood.exited(3));

  ExitPhases died(Phase::Starting);
  EXPECT_FALSE(died.exited(7));
  EXPECT_EQ(died.started(), 7) << "the driver tells of it, with its code";
  EXPECT_EQ(died.phase(), Phase::Ended);
  EXPECT_EQ(died.started(), std::nullopt) << "once";

  ExitPhases given_up(Phase::Starting);
  // Stopping during the start-up makes a later exit and a later started both silent.
  given_up.stopping();
  EXPECT_FALSE(given_up.exited(1));
  EXPECT_EQ(given_up.started(), std::nullopt);
}

// The exit and a driver that finds the process lost race: exactly one of them tells.
TEST(ExitPhases, OneTellerWhateverTheRace) {
  // Runs 200 rounds, each with a fresh Running phase and both threads racing. The joins make the
  // flags safe to read, and exactly one of them may be true.
  for (int round = 0; round < 200; ++round) {
    ExitPhases phases;
    bool by_exit = false;
    bool by_driver = false;
    std::thread exit([&] { by_exit = phases.exited(0); });
    std::thread driver([&] { by_driver = phases.lost(); });
    exit.join();
    driver.join();
    EXPECT_NE(by_exit, by_driver) << round;
  }
}

}  // namespace
}  // namespace parley
