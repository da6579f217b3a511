#include "veltor_agent/host/state_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace veltor_agent {
namespace {

TEST(StateDirLock, OneHolderAtATime) {
    veltor_test::TempDir dir;
    std::optional<veltor::Result<StateDirLock>> first = lock_state_dir(dir.path());
    ASSERT_TRUE(first->ok());
    EXPECT_TRUE((*first)->held());

    const auto second = lock_state_dir(dir.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "another Veltora host is already using the state directory " +
                                            dir.path().string() +
                                            ": stop it first, or give this one a directory of its own with "
                                            "VELTORA_STATE_DIR");

    first.reset();
    const auto after = lock_state_dir(dir.path());
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->held());
}

// A host whose identity comes from the environment runs without a state
// directory; it cannot share one either.
TEST(StateDirLock, NoDirectoryMeansNoLockAndNoRefusal) {
    veltor_test::TempDir dir;
    const auto lock = lock_state_dir(dir.path() / "missing");
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(lock->held());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace veltor_agent
