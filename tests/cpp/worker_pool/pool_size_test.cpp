/*
 * Tests the helpers that decide how many workers a pool starts with: parsing a decimal count,
 * choosing among the threads setting, the CPU setting and the detected CPU count, reading CPU
 * limits from cgroup v1 and v2 quota text, and finding the process's cgroup directory from
 * /proc/self/cgroup and mountinfo text. Most cases are tables of strings passed straight to pure
 * functions, so no real cgroup files are needed. The environment tests share a fixture that clears
 * both size variables first and restores them afterwards. The last test shows that sizing uses the
 * snapshot from read_size_environment, not later changes to the environment.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "worker_pool/pool_size.hpp"

namespace worker_pool {
namespace {

using Count = std::optional<std::uint64_t>;
// The largest uint64 value: its decimal text must parse exactly, and the same text plus one must
// be rejected as overflow.
constexpr std::uint64_t max_count = std::numeric_limits<std::uint64_t>::max();

// Each row pairs an input with its expected result, where nullopt means rejected: one leading '+'
// and leading zeros are accepted, but whitespace, a minus sign, hex, fractions, trailing text and
// values above max_count are not.
TEST(PoolSize, ParseCountAcceptsOnlyWholeUnsignedDecimals) {
    const struct {
        const char* text;
        Count count;
    } cases[] = {
        {"8", 8},
        {"+8", 8},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", max_count},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++8", std::nullopt},
        {"-1", std::nullopt},
        {" 8", std::nullopt},
        {"8 ", std::nullopt},
        {"8a", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    // The text is quoted in the failure message so that empty input or stray spaces stay visible.
    for (const auto& [text, count] : cases) EXPECT_EQ(parse_count(text), count) << '"' << text << '"';
}

// The row fields are the threads setting and the CPU setting (nullptr means unset), the detected
// CPU count and the expected workers. A parsed "0" for threads skips the CPU setting and uses
// detected CPUs ({"0", "6", 2} gives 2), while unparseable text for threads falls through to the
// CPU setting ({"four", "6", 2} gives 6).
TEST(PoolSize, WorkerCountPrefersThreadsSettingThenCpuSettingThenCpus) {
    const struct {
        const char* num_threads;
        const char* rs_num_cpus;
        std::uint64_t cpu_count;
        std::uint64_t workers;
    } cases[] = {
        {"4", nullptr, 2, 4}, {"4", "6", 2, 4},     {"+4", "6", 2, 4},        {"0", "6", 2, 2},
        {"", "6", 2, 6},      {"four", "6", 2, 6},  {"-3", nullptr, 5, 5},    {nullptr, "6", 2, 6},
        {nullptr, "0", 2, 2}, {nullptr, "x", 2, 2}, {nullptr, nullptr, 2, 2}, {nullptr, nullptr, 16, 16},
    };
    for (const auto& [num_threads, rs_num_cpus, cpu_count, workers] : cases) {
        EXPECT_EQ(worker_count_from(num_threads, rs_num_cpus, cpu_count), workers)
            << (num_threads ? num_threads : "<unset>") << ", " << (rs_num_cpus ? rs_num_cpus : "<unset>") << ", "
            << cpu_count;
    }
}

// Quota divided by period, rounded up: 150000 / 100000 = 1.5 gives 2 and 50000 / 100000 gives 1. A
// quota of -1 or 0, a zero period or empty text gives no limit, and trailing newlines are
// accepted.
TEST(PoolSize, CgroupV1QuotaRoundsUp) {
    const struct {
        const char* quota;
        const char* period;
        Count cpus;
    } cases[] = {
        {"150000\n", "100000\n", 2},
        {"100000\n", "100000\n", 1},
        {"50000", "100000", 1},
        {"400000", "100000", 4},
        {"-1\n", "100000\n", std::nullopt},
        {"0\n", "100000\n", std::nullopt},
        {"100000\n", "0\n", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& [quota, period, cpus] : cases) {
        EXPECT_EQ(cpus_from_cgroup_v1(quota, period), cpus) << '"' << quota << "\" / \"" << period << '"';
    }
}

// The cgroup v2 text holds quota and period on one line: 250000 / 100000 = 2.5 rounds up to 3,
// while "max" or a missing period gives no limit.
TEST(PoolSize, CgroupV2QuotaRoundsUp) {
    const struct {
        const char* cpu_max;
        Count cpus;
    } cases[] = {
        {"250000 100000", 3},       {"200000 100000\n", 2}, {"max 100000\n", std::nullopt},
        {"250000\n", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [cpu_max, cpus] : cases) EXPECT_EQ(cpus_from_cgroup_v2(cpu_max), cpus) << '"' << cpu_max << '"';
}

// mountinfo lines: id parent major:minor root mount-point options [optional
// fields] - filesystem source super-options.
constexpr const char* cgroup2_mount =
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// A non-cgroup root mount appears in every mountinfo below, so the lookup has to skip entries that
// are not cgroup filesystems.
constexpr const char* root_mount = "23 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

// Builds a cgroup v1 mountinfo with cpuset, cpu,cpuacct and pids hierarchies; cpu_mount_root fills
// the root field of the cpu,cpuacct line, which decides how much of the group path the mount
// already covers.
std::string v1_mounts(const char* cpu_mount_root) {
    return std::string(root_mount) +
           "31 25 0:27 / /sys/fs/cgroup/cpuset rw,nosuid shared:10 - cgroup cgroup rw,cpuset\n"
           "32 25 0:28 " +
           cpu_mount_root +
           " /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:11 - cgroup cgroup rw,cpu,cpuacct\n"
           "33 25 0:29 / /sys/fs/cgroup/pids rw,nosuid shared:12 - cgroup cgroup rw,pids\n";
}

// An empty controller asks for the v2 unified hierarchy, and a nullopt directory means no usable
// directory is expected.
struct DirectoryCase {
    const char* name;
    std::string proc_cgroup;
    std::string mountinfo;
    const char* controller;
    std::optional<std::string> directory;
};

TEST(PoolSize, CgroupDirectoryJoinsMountPointAndGroupPath) {
    // /proc/self/cgroup lines read hierarchy-id:controllers:path, so the cpu controller's group
    // here is /docker/abc.
    const std::string v1_host_groups = "3:cpuset:/other\n4:cpu,cpuacct:/docker/abc\n5:pids:/docker/abc\n";
    // The mount root is stripped from the group path before joining: root "/docker" with group
    // "/docker/abc" gives the mount point plus "/abc", and root equal to the group gives the mount
    // point alone. A path field keeps any later colons ("/odd:name").
    const DirectoryCase cases[] = {
        {"v2 container", "0::/\n", std::string(root_mount) + cgroup2_mount, "", "/sys/fs/cgroup"},
        {"v2 nested group", "0::/user.slice/session-3.scope\n", std::string(root_mount) + cgroup2_mount, "",
         "/sys/fs/cgroup/user.slice/session-3.scope"},
        {"v2 asked, only v1 mounted", "0::/\n", v1_mounts("/"), "", std::nullopt},
        {"v1 host", v1_host_groups, v1_mounts("/"), "cpu", "/sys/fs/cgroup/cpu,cpuacct/docker/abc"},
        {"v1 mount root is the group", v1_host_groups, v1_mounts("/docker/abc"), "cpu", "/sys/fs/cgroup/cpu,cpuacct"},
        {"v1 mount root above the group", v1_host_groups, v1_mounts("/docker"), "cpu",
         "/sys/fs/cgroup/cpu,cpuacct/abc"},
        {"v1 group outside the mount root", v1_host_groups, v1_mounts("/elsewhere"), "cpu", std::nullopt},
        {"v1 group path with a colon", "4:cpu,cpuacct:/odd:name\n", v1_mounts("/"), "cpu",
         "/sys/fs/cgroup/cpu,cpuacct/odd:name"},
        {"v1 asked, only v2 mounted", "0::/\n", std::string(root_mount) + cgroup2_mount, "cpu", std::nullopt},
        {"v1 controller not listed", "5:pids:/docker/abc\n", v1_mounts("/"), "cpu", std::nullopt},
    };
    for (const auto& [name, proc_cgroup, mountinfo, controller, directory] : cases) {
        EXPECT_EQ(cgroup_directory(proc_cgroup, mountinfo, controller), directory) << name;
    }
}

// "/docker/abcdef" shares the text of the root "/docker/abc" but is not inside it.
TEST(PoolSize, CgroupDirectoryRejectsAGroupThatOnlySharesTheRootsPrefix) {
    EXPECT_EQ(cgroup_directory("4:cpu,cpuacct:/docker/abcdef\n", v1_mounts("/docker/abc"), "cpu"), std::nullopt);
}

// This reads the real system, so it only checks the bounds: at least one, and at most
// hardware_concurrency when that reports a nonzero count.
TEST(PoolSize, AvailableCpuCountIsAtLeastOne) {
    const std::uint64_t cpus = available_cpu_count();
    EXPECT_GE(cpus, 1U);
    if (const unsigned hardware = std::thread::hardware_concurrency(); hardware > 0) {
        EXPECT_LE(cpus, hardware);
    }
}

// Restores the two pool-size variables after each test.
class ConfiguredWorkerCount : public testing::Test {
protected:
    // Index 0 is the threads setting and index 1 the CPU setting; saved_ uses the same indexes.
    static constexpr const char* names[] = {"RAYON_NUM_THREADS", "RAYON_RS_NUM_CPUS"};

    // Both variables are unset whatever the surrounding environment holds, so each test starts
    // with neither set.
    void SetUp() override {
        for (std::size_t index = 0; index < 2; ++index) {
            if (const char* value = std::getenv(names[index])) saved_[index] = value;
            unsetenv(names[index]);
        }
    }
    // Puts back each saved value, or leaves the variable unset if it had no value before the test.
    void TearDown() override {
        for (std::size_t index = 0; index < 2; ++index) {
            if (saved_[index]) {
                setenv(names[index], saved_[index]->c_str(), 1);
            } else {
                unsetenv(names[index]);
            }
        }
    }

private:
    // nullopt records that the variable was unset.
    std::optional<std::string> saved_[2];
};

// Each call of configured reads the environment again. Steps: with nothing set it is the CPU
// count; the CPU setting 5 gives 5; threads 3 overrides it; threads 0 falls back to the CPU count
// even though the CPU setting 5 is still set.
TEST_F(ConfiguredWorkerCount, ReadsTheEnvironment) {
    const auto configured = [] { return configured_worker_count(read_size_environment()); };
    EXPECT_EQ(configured(), available_cpu_count());
    setenv("RAYON_RS_NUM_CPUS", "5", 1);
    EXPECT_EQ(configured(), 5U);
    setenv("RAYON_NUM_THREADS", "3", 1);
    EXPECT_EQ(configured(), 3U);
    setenv("RAYON_NUM_THREADS", "0", 1);
    EXPECT_EQ(configured(), available_cpu_count());
}

// The snapshot holds the threads text "3" and no CPU setting; changing the variable to "7"
// afterwards does not change the size computed from that snapshot.
TEST_F(ConfiguredWorkerCount, SizesFromTheValuesAsReadNotAsTheyAreLater) {
    setenv("RAYON_NUM_THREADS", "3", 1);
    const SizeEnvironment environment = read_size_environment();
    EXPECT_EQ(environment.num_threads, "3");
    EXPECT_EQ(environment.rs_num_cpus, std::nullopt);
    setenv("RAYON_NUM_THREADS", "7", 1);
    EXPECT_EQ(configured_worker_count(environment), 3U);
    // A braced SizeEnvironment lists the threads setting first and the CPU setting second.
    EXPECT_EQ(configured_worker_count({std::nullopt, "4"}), 4U);
}

}  // namespace
}  // namespace worker_pool
