#include "released_gil.hpp"

#include <unistd.h>

namespace zelvane {

void ReleasedGil::restore_or_park(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // Up to Python 3.13 a finalizing interpreter ends a thread that asks
        // for the lock with pthread_exit, which unwinds the stack: the only
        // unwinding that can leave this C function, and one that carries no
        // object to catch by type. Through the noexcept frames of this call
        // it would terminate the process. The thread parks instead, as later
        // interpreters park it themselves, and the process exits around it.
        // It must not leave this handler: the unwinding may only end by going on.
        for (;;) pause();
    }
}

}  // namespace zelvane
