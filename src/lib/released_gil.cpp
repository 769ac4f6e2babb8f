#include "released_gil.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace zelvane {

void ReleasedGil::restore_or_park(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Up to Python 3.13 a finalizing interpreter ends a thread that asks
        // for the lock with pthread_exit, which unwinds the stack; through
        // the noexcept frames of this call that would terminate the process.
        // The thread parks instead, as later interpreters park it themselves,
        // and the process exits around it. It must not leave this handler:
        // the unwinding may only end by going on.
        for (;;) pause();
    }
}

}  // namespace zelvane
