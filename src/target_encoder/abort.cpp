#include "abort.hpp"

#include <pthread.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace target_encoder {
namespace {

constexpr const char* backtrace_variable = "ZELVANE_BACKTRACE";

std::string current_thread_name() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        return "<unnamed>";
    }
    return name;
}

bool backtrace_requested() {
    const char* value = std::getenv(backtrace_variable);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

void write_backtrace() {
    void* frames[64];
    const int depth = backtrace(frames, 64);
    backtrace_symbols_fd(frames, depth, fileno(stderr));
}

}  // namespace

void abort_call(std::string message, std::source_location where) {
    static std::atomic<bool> first_report_written{false};
    // One fprintf per line keeps concurrent reports from interleaving mid-line.
    std::fprintf(stderr, "zelvane_encoders: thread '%s' aborted at %s:%u:\n%s\n",
                 current_thread_name().c_str(), where.file_name(),
                 static_cast<unsigned>(where.line()), message.c_str());
    if (backtrace_requested()) {
        write_backtrace();
    } else if (!first_report_written.exchange(true)) {
        std::fprintf(stderr, "note: set %s=1 to print a backtrace of the aborting thread\n",
                     backtrace_variable);
    }
    throw Abort(std::move(message));
}

}  // namespace target_encoder
