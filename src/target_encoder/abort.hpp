#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace target_encoder {

// The one way the engine reports failure. The report on standard error is
// written where the abort happens (possibly on a worker thread); the
// exception then carries the message back to whoever called the engine.
class Abort : public std::exception {
public:
    explicit Abort(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Sets whether abort reports carry a backtrace, from the value of
// `backtrace_variable` as the host read it (null when unset). The engine
// never reads the environment itself: another thread may be changing it.
void set_backtrace_switch(const char* value) noexcept;

// Writes the abort report for this thread and throws Abort.
[[noreturn]] void abort_call(std::string message, std::source_location where = std::source_location::current());

}  // namespace target_encoder
