/*
 * Tests that abort_call throws an Abort carrying its message and writes a report to stderr that
 * names the calling thread and the source position. They also check that an abort on a pool worker
 * reaches the caller of run_inside while the report names the worker. The last test checks that
 * the report's backtrace follows set_backtrace_switch and not the environment variable.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "target_encoder/abort.hpp"
#include "target_encoder/fixed_texts.hpp"
#include "target_encoder/global_pool.hpp"

namespace target_encoder {
namespace {

TEST(Abort, ThrowsTheMessageAndReportsThreadAndPosition) {
    std::string message;
    unsigned line = 0;
    testing::internal::CaptureStderr();
    std::thread reporter([&] {
        // The thread gets a known name so that the report's header can be matched against it.
        pthread_setname_np(pthread_self(), "abort-probe");
        try {
            // __LINE__ + 1 is the line of the abort_call below, so the expected "file:line:"
            // matches the call's own position.
            line = __LINE__ + 1;
            abort_call("x");
        } catch (const Abort& abort) {
            message = abort.message();
        }
    });
    // The thread is joined before stderr is read back, so the whole report is captured.
    reporter.join();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "x");
    EXPECT_NE(report.find("thread 'abort-probe'"), std::string::npos) << report;
    // The position ends with a colon and a line break, and the message follows on its own line.
    EXPECT_NE(report.find("abort_test.cpp:" + std::to_string(line) + ":\nx\n"), std::string::npos) << report;
}

TEST(Abort, WorkerReportsUnderItsOwnNameAndTheCallerGetsTheMessage) {
    WorkerPool pool(1);
    testing::internal::CaptureStderr();
    std::string message;
    try {
        // Called from the test thread, which is outside the pool, run_inside injects the job and
        // blocks. The Abort thrown on the worker is kept as the job's failure and rethrown here.
        pool.run_inside([](bool) { abort_call("from a worker"); });
    } catch (const Abort& abort) {
        message = abort.message();
    }
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "from a worker");
    // The report is written on the worker, so it carries the worker's thread name, not the test
    // thread's.
    EXPECT_NE(report.find("thread 'zelvane-work-0'"), std::string::npos) << report;
    EXPECT_NE(report.find("\nfrom a worker\n"), std::string::npos) << report;
}

TEST(Abort, BacktraceFollowsTheSwitchAsTheHostSetItNotTheEnvironment) {
    const auto report_of = [] {
        testing::internal::CaptureStderr();
        try {
            abort_call("probe");
        } catch (const Abort&) {
        }
        return testing::internal::GetCapturedStderr();
    };
    // The report's lines: the header, the message, then a backtrace only when asked for.
    const auto has_backtrace = [](const std::string& report) {
        const std::size_t message = report.find("\nprobe\n");
        // message + 7 is the index just past "\nprobe\n", which is 7 characters long. Any text
        // after it counts as a backtrace unless it is the "note: set" hint.
        return message != std::string::npos && message + 7 < report.size() &&
               report.find("note: set") == std::string::npos;
    };
    // The environment asks for a backtrace but the switch is unset, and no backtrace appears, so
    // the environment variable alone is not consulted.
    setenv(backtrace_variable, "1", 1);
    set_backtrace_switch(nullptr);
    EXPECT_FALSE(has_backtrace(report_of()));
    // Both the empty string and "0" turn the backtrace off.
    for (const char* off : {"", "0"}) {
        set_backtrace_switch(off);
        EXPECT_FALSE(has_backtrace(report_of())) << off;
    }
    unsetenv(backtrace_variable);
    set_backtrace_switch("1");
    EXPECT_TRUE(has_backtrace(report_of()));
    // The switch is reset so that later tests see it unset.
    set_backtrace_switch(nullptr);
}

}  // namespace
}  // namespace target_encoder
