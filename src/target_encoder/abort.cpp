/*
 * Builds the report an engine abort writes to standard error, then throws Abort carrying the
 * message back to the caller. A process-wide flag, set through set_backtrace_switch, decides
 * whether a backtrace of the aborting thread follows the report. Without it, only the process's
 * first report gets a note naming the variable that turns it on.
 */
#include "abort.hpp"

#include <execinfo.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "fixed_texts.hpp"

namespace target_encoder {
namespace {

std::atomic<bool> backtrace_switched_on{false};

std::string current_thread_name() {
    char name[64] = {};
    // A failed lookup and an empty name both give a placeholder, so every report names a thread.
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        return "<unnamed>";
    }
    return name;
}

void write_backtrace() {
    void* frames[64];
    const int depth = backtrace(frames, 64);
    backtrace_symbols_fd(frames, depth, fileno(stderr));
}

}  // namespace

void set_backtrace_switch(const char* value) noexcept {
    // Any value other than null, "" and "0" switches backtraces on.
    backtrace_switched_on.store(value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0,
                                std::memory_order_relaxed);
}

void abort_call(std::string message, std::source_location where) {
    static std::atomic<bool> first_report_written{false};
    std::string report = abort_report_prefix + current_thread_name() + "' aborted at " + where.file_name() + ":" +
                         std::to_string(where.line()) + ":\n" + message + "\n";
    const bool with_backtrace = backtrace_switched_on.load(std::memory_order_relaxed);
    // The exchange lets exactly one report carry the note, even when several threads abort at
    // once.
    if (!with_backtrace && !first_report_written.exchange(true)) {
        report += std::string("note: set ") + backtrace_variable + "=1 to print a backtrace of the aborting thread\n";
    }
    // One write per report keeps reports of concurrent aborts apart.
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    if (with_backtrace) write_backtrace();
    throw Abort(std::move(message));
}

}  // namespace target_encoder
