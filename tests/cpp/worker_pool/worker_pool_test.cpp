/*
 * Tests WorkerPool: join runs two callables in parallel and returns after both have run,
 * run_inside runs a callable on a worker, for_each_range splits an index range into pieces, and
 * current_worker_index reports the calling worker. Most tests run once for each pool size from 1
 * to 8. recursive_sum supplies deep nested joins and is run again after failures to show that the
 * pool still works. The second half of a join receives a flag saying whether it ran on a thread
 * other than the forking one. When both halves throw, the caller gets the first half's exception.
 * The last test checks thread names through /proc.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "worker_pool/worker_pool.hpp"

namespace worker_pool {
namespace {

// Sum of [first, last) by halving down to single numbers: one join per
// number, nested as deep as log2 of the range.
std::uint64_t recursive_sum(WorkerPool& pool, std::uint64_t first, std::uint64_t last) {
    // Callers pass last > first; halving then always ends at a single number.
    if (last - first == 1) return first;
    const std::uint64_t middle = first + (last - first) / 2;
    std::uint64_t lower = 0;
    std::uint64_t upper = 0;
    // lower and upper are captured by reference and read only after join returns, which it does
    // after both halves ran; the second half ignores its migration flag.
    pool.join([&] { lower = recursive_sum(pool, first, middle); },
              [&](bool) { upper = recursive_sum(pool, middle, last); });
    return lower + upper;
}

// 4096 numbers, so expected_sum is 4096 * 4095 / 2 = 8386560.
constexpr std::uint64_t sum_range = 1 << 12;
constexpr std::uint64_t expected_sum = sum_range * (sum_range - 1) / 2;

class PoolOfSize : public testing::TestWithParam<std::size_t> {
protected:
    // Each test gets a fresh pool whose size is the test parameter.
    WorkerPool pool{GetParam()};
};

// Range excludes its end, so pools of 1 to 8 workers are tested, each named by its size.
INSTANTIATE_TEST_SUITE_P(Workers, PoolOfSize, testing::Range<std::size_t>(1, 9),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_P(PoolOfSize, NestedJoinsFromOutsideThePool) { EXPECT_EQ(recursive_sum(pool, 0, sum_range), expected_sum); }

TEST_P(PoolOfSize, NestedJoinsFromInsideThePool) {
    std::uint64_t sum = 0;
    pool.run_inside([&](bool) { sum = recursive_sum(pool, 0, sum_range); });
    EXPECT_EQ(sum, expected_sum);
}

// Joining from the test thread, which is not a worker, must still run both halves on workers with
// indexes in [0, size), while the caller itself reports -1.
TEST_P(PoolOfSize, JoinFromOutsideRunsBothHalvesOnWorkers) {
    // The value -2 matches neither the outside value -1 nor any worker index, so a half that never
    // ran fails the GE check.
    std::atomic<int> first_worker{-2};
    std::atomic<int> second_worker{-2};
    pool.join([&] { first_worker = pool.current_worker_index(); },
              [&](bool) { second_worker = pool.current_worker_index(); });
    EXPECT_EQ(pool.current_worker_index(), -1);
    EXPECT_GE(first_worker.load(), 0);
    EXPECT_LT(first_worker.load(), static_cast<int>(GetParam()));
    EXPECT_GE(second_worker.load(), 0);
    EXPECT_LT(second_worker.load(), static_cast<int>(GetParam()));
}

// The first half yields up to 1000 times, or until the second half is done, so that idle workers
// may steal the second half. The flag must match whether it really ran on another thread, and 100
// rounds try for both outcomes.
TEST_P(PoolOfSize, SecondHalfIsToldWhetherItMovedToAnotherThread) {
    for (int round = 0; round < 100; ++round) {
        pool.run_inside([&](bool) {
            const std::thread::id forker = std::this_thread::get_id();
            std::atomic<bool> second_done{false};
            pool.join(
                [&] {
                    // Give idle workers a moment to steal the second half.
                    for (int spin = 0; spin < 1000 && !second_done.load(); ++spin) std::this_thread::yield();
                },
                [&](bool migrated) {
                    EXPECT_EQ(migrated, std::this_thread::get_id() != forker);
                    second_done = true;
                });
        });
    }
}

TEST_P(PoolOfSize, FailureDeepInNestedJoinsReachesTheCallerAndThePoolRecovers) {
    // Throws at one leaf, far down the tree of joins.
    const auto sum_failing_at = [&](std::uint64_t failing_leaf) {
        // The generic lambda takes itself as self so that it can recurse; 1024 leaves give joins
        // nested 10 deep.
        const auto descend = [&](auto& self, std::uint64_t first, std::uint64_t last) -> void {
            if (last - first == 1) {
                if (first == failing_leaf) throw std::runtime_error("leaf " + std::to_string(first));
                return;
            }
            const std::uint64_t middle = first + (last - first) / 2;
            pool.join([&] { self(self, first, middle); }, [&](bool) { self(self, middle, last); });
        };
        descend(descend, 0, 1024);
    };
    // The failing leaf is the first leaf, the last leaf of the lower half and the last leaf
    // overall.
    for (const std::uint64_t leaf : {0U, 511U, 1023U}) {
        try {
            sum_failing_at(leaf);
            // Reaching this line means the exception was lost on its way to the caller.
            ADD_FAILURE() << "no exception for leaf " << leaf;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "leaf " + std::to_string(leaf));
        }
    }
    // After three failures the pool must still compute the full sum correctly.
    EXPECT_EQ(recursive_sum(pool, 0, sum_range), expected_sum);
}

TEST_P(PoolOfSize, ForEachRangeCoversEveryIndexExactlyOnce) {
    // The lengths include 0, lengths below and above every pool size tested, and offset 5 checks
    // that pieces carry absolute indexes rather than positions from zero.
    for (const std::size_t length : {0U, 1U, 2U, 3U, 7U, 100U, 1000U}) {
        SCOPED_TRACE(length);
        const std::size_t offset = 5;
        std::vector<std::atomic<int>> visits(length);
        pool.for_each_range(offset, offset + length, [&](std::size_t first, std::size_t end) {
            // An ASSERT inside the lambda records the failure and returns from that piece only.
            ASSERT_LE(offset, first);
            ASSERT_LE(first, end);
            ASSERT_LE(end, offset + length);
            for (std::size_t index = first; index < end; ++index) ++visits[index - offset];
        });
        for (std::size_t index = 0; index < length; ++index) EXPECT_EQ(visits[index].load(), 1) << index;
    }
}

// Every piece ending after failing_from throws its own first index, so the rethrown message must
// be the smallest first among the pieces that failed.
TEST_P(PoolOfSize, ForEachRangeRethrowsTheLowestFailingPiece) {
    for (const std::size_t failing_from : {0U, 1U, 37U, 99U}) {
        SCOPED_TRACE(failing_from);
        std::mutex mutex;
        std::vector<std::size_t> failed_pieces;
        std::vector<std::atomic<int>> visits(100);
        try {
            pool.for_each_range(0, 100, [&](std::size_t first, std::size_t end) {
                for (std::size_t index = first; index < end; ++index) ++visits[index];
                if (end > failing_from) {
                    std::lock_guard lock(mutex);
                    failed_pieces.push_back(first);
                    throw std::runtime_error(std::to_string(first));
                }
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            // The last piece ends at 100, which is above every failing_from, so at least one piece
            // failed.
            ASSERT_FALSE(failed_pieces.empty());
            EXPECT_EQ(std::string(error.what()), std::to_string(*std::ranges::min_element(failed_pieces)));
        }
        // A failing piece does not keep the others from running.
        for (std::size_t index = 0; index < visits.size(); ++index) EXPECT_EQ(visits[index].load(), 1) << index;
    }
}

// Says which halves throw and which message the caller must receive; when both throw, the first
// half's message wins.
struct FailureCase {
    const char* name;
    bool first_throws;
    bool second_throws;
    const char* rethrown;
};

class JoinFailure : public testing::TestWithParam<std::tuple<FailureCase, bool>> {};

const FailureCase failure_cases[] = {
    {"BothThrow", true, true, "first"},
    {"OnlySecondThrows", false, true, "second"},
    {"OnlyFirstThrows", true, false, "first"},
};

// Each failure case runs once from the test thread and once through run_inside, named for example
// BothThrowInsideThePool.
INSTANTIATE_TEST_SUITE_P(Cases, JoinFailure, testing::Combine(testing::ValuesIn(failure_cases), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "InsideThePool" : "OutsideThePool");
                         });

TEST_P(JoinFailure, RethrowsThePreferredFailureAfterBothHalvesRan) {
    const auto& [failure, inside] = GetParam();
    // Two workers and 20 rounds vary which thread runs each half.
    WorkerPool pool(2);
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> first_ran{false};
        std::atomic<bool> second_ran{false};
        const auto fork = [&] {
            pool.join(
                [&] {
                    first_ran = true;
                    if (failure.first_throws) throw std::runtime_error("first");
                },
                [&](bool) {
                    second_ran = true;
                    if (failure.second_throws) throw std::runtime_error("second");
                });
        };
        try {
            if (inside) {
                pool.run_inside([&](bool) { fork(); });
            } else {
                fork();
            }
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), failure.rethrown);
        }
        // Both halves ran even when one threw, so join finishes the other half before rethrowing.
        EXPECT_TRUE(first_ran.load());
        EXPECT_TRUE(second_ran.load());
    }
    EXPECT_EQ(recursive_sum(pool, 0, sum_range), expected_sum);
}

// Eight callers share a 3-worker pool, even ones joining from outside and odd ones through
// run_inside. Each adds the sum of 0 to 511 (130816) ten times and writes only its own entry of
// sums.
TEST(WorkerPoolCallers, SeveralOutsideThreadsShareOnePool) {
    WorkerPool pool(3);
    std::vector<std::thread> callers;
    std::vector<std::uint64_t> sums(8, 0);
    for (std::size_t caller = 0; caller < sums.size(); ++caller) {
        callers.emplace_back([&, caller] {
            for (int round = 0; round < 10; ++round) {
                if (caller % 2 == 0) {
                    sums[caller] += recursive_sum(pool, 0, 512);
                } else {
                    pool.run_inside([&](bool) { sums[caller] += recursive_sum(pool, 0, 512); });
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    for (const std::uint64_t sum : sums) EXPECT_EQ(sum, 10U * (512U * 511U / 2));
}

// Tools that look at a process (and the tests of forked children) find the
// pool's threads by name: every worker is named once the pool exists, not
// whenever each thread first runs.
std::size_t threads_named_as_workers() {
    // Counts the threads of this process whose name, from the per-thread comm file, starts with
    // the worker prefix.
    std::size_t named = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with("zelvane-work-")) ++named;
    }
    return named;
}

// A joined thread can stay listed for a moment, and a listing taken while
// one leaves can skip a thread that stays: so a round starts only once no
// worker of the last round is listed, seen twice over.
void await_no_workers() {
    // Gives up after 5 seconds; the count assertion that follows then reports the leftover
    // workers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t settled = 0;
    while (settled < 2 && std::chrono::steady_clock::now() < deadline) {
        // Any nonzero listing resets the count, so two readings of zero 1 ms apart are needed in a
        // row.
        settled = threads_named_as_workers() == 0 ? settled + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(WorkerPoolThreads, EveryWorkerIsNamedWhenThePoolExists) {
    for (int round = 0; round < 50; ++round) {
        await_no_workers();
        // The count is checked right after construction with no waiting, so all 4 workers must be
        // named before the constructor returns; the pool is destroyed at the end of each round,
        // and the next round waits for its threads to leave the listing.
        const WorkerPool pool(4);
        ASSERT_EQ(threads_named_as_workers(), 4U) << "round " << round;
    }
}

}  // namespace
}  // namespace worker_pool
