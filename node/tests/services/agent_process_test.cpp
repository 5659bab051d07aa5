/*
 * Checks how a process's user id is read, first from status text in a table of cases, then from
 * the live process table. The text rule takes the first number after "Uid:" at the start of a line
 * and gives nullopt for what does not fit 32 bits.
 */
#include "services/agent_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(ProcUid, StatusRule) {
  const struct {
    std::string status;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"Name:\tagent\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\n", 1000},
      {"Uid:\t0\t0\t0\t0", 0},
      {"Uid:  +42 7\n", 42},
      {"Uid:\t1000\r\nGid:\t5\r\n", 1000},
      {"Uid:4294967295\n", 4294967295u},
      // Only the first "Uid:" line counts, even when it does not read.
      {"Uid:\tx\nUid:\t5\n", std::nullopt},
      {"Uid:\n", std::nullopt},
      {"Uid:\t4294967296\n", std::nullopt},
      {"Uid:\t-1\n", std::nullopt},
      {"Uid:\t12a\n", std::nullopt},
      {" Uid:\t5\n", std::nullopt},
      {"uid:\t5\n", std::nullopt},
      {"Name:\tx\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(services::uid_from_status(c.status), c.uid) << c.status;
}

TEST(ProcUid, ReadsTheProcessTable) {
  EXPECT_EQ(services::proc_uid(static_cast<std::uint32_t>(::getpid())), ::getuid());
  // Linux process ids stay below 4194304, which is 2^22, so no process can have this one.
  EXPECT_EQ(services::proc_uid(4194304), std::nullopt);
}

}  // namespace
