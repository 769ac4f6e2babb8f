#pragma once

#include <Python.h>

namespace zelvane {

// Releases the interpreter lock for the lifetime of the guard; nothing of
// Python may be touched until it is destroyed. A thread that comes back
// while the interpreter is finalizing stays parked in the destructor and
// never returns, as the interpreter expects of its threads then.
class ReleasedGil {
public:
    ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { restore_or_park(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    static void restore_or_park(PyThreadState* state) noexcept;

    PyThreadState* state_;
};

}  // namespace zelvane
