#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "target_encoder/global_pool.hpp"

namespace target_encoder {
namespace {

using worker_pool::SizeEnvironment;

std::uint64_t pooled_sum(WorkerPool& pool, std::uint64_t count) {
    std::atomic<std::uint64_t> sum{0};
    pool.for_each_range(0, count, [&](std::size_t first, std::size_t end) {
        for (std::size_t index = first; index < end; ++index) sum += index;
    });
    return sum.load();
}

// Runs `work` in a forked child that ends itself should it hang; gives its exit code.
template <class Work>
int exit_code_in_child(Work work) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        _exit(work());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Why a sanitizer's runtime cannot run the fork test, or null. ThreadSanitizer
// cannot start threads after a fork; this compiler's AddressSanitizer does not
// take its allocator's locks around a fork, so a child forked while another
// thread allocates can hang in its first allocation (glibc's malloc is safe).
const char* sanitizer_unsafe_after_fork() {
#if defined(__SANITIZE_THREAD__)
    return "ThreadSanitizer cannot start threads after a fork";
#elif defined(__SANITIZE_ADDRESS__)
    return "AddressSanitizer's allocator is not fork-safe while other threads allocate";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return "ThreadSanitizer cannot start threads after a fork";
#elif __has_feature(address_sanitizer)
    return "AddressSanitizer's allocator is not fork-safe while other threads allocate";
#endif
#endif
    return nullptr;
}

TEST(GlobalPool, IsCreatedOnceWithTheSizeOfTheFirstCall) {
    WorkerPool& pool = global_pool(SizeEnvironment{"3", std::nullopt});
    EXPECT_EQ(pool.worker_count(), 3U);
    EXPECT_EQ(&global_pool(SizeEnvironment{"5", std::nullopt}), &pool);
}

TEST(GlobalPool, AForkedChildGetsAPoolOfItsOwnWhileAnotherThreadKeepsTheParentsBusy) {
    if (const char* reason = sanitizer_unsafe_after_fork()) GTEST_SKIP() << reason;
    constexpr std::uint64_t count = 1 << 16;
    constexpr std::uint64_t expected = count * (count - 1) / 2;
    WorkerPool& parent_pool = global_pool(SizeEnvironment{"2", std::nullopt});
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) pooled_sum(parent_pool, count);
    });
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const int code = exit_code_in_child([&] {
            WorkerPool& pool = global_pool(SizeEnvironment{"3", std::nullopt});
            const bool own = &pool != &parent_pool && pool.worker_count() == 3;
            return own && pooled_sum(pool, count) == expected ? 0 : 1;
        });
        EXPECT_EQ(code, 0);
    }
    stop = true;
    busy.join();
    EXPECT_EQ(&global_pool(SizeEnvironment{}), &parent_pool);
    EXPECT_EQ(pooled_sum(parent_pool, count), expected);
}

}  // namespace
}  // namespace target_encoder
