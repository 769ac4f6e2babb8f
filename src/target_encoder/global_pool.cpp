#include "global_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <string>

#include "abort.hpp"
#include "fixed_texts.hpp"

namespace target_encoder {
namespace {

struct Creation {
    WorkerPool* pool = nullptr;
    std::string failure;
};

// This process's pool, null until the first call asks for it. Neither the
// record nor the pool is ever freed: workers must outlive every caller, up
// to the very end of the process.
std::atomic<const Creation*> current_creation{nullptr};

// The child of a fork has none of the parent's workers, and the pool's locks
// may be held by threads that exist only in the parent: the child leaves that
// pool alone, leaked, and creates one of its own. It runs single-threaded here.
void forget_parent_pool() noexcept { current_creation.store(nullptr, std::memory_order_relaxed); }

// Registered as the library loads, before any pool exists.
const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, &forget_parent_pool) == 0;

Creation create(const worker_pool::SizeEnvironment& environment) {
    Creation result;
    if (!fork_handler_registered) {
        result.failure = "the fork handler could not be registered";
        return result;
    }
    try {
        result.pool = new WorkerPool(worker_pool::configured_worker_count(environment));
    } catch (const std::exception& error) {
        result.failure = error.what();
    }
    return result;
}

}  // namespace

WorkerPool& global_pool(const worker_pool::SizeEnvironment& environment) {
    const Creation* creation = current_creation.load(std::memory_order_acquire);
    if (creation == nullptr) {
        const auto* created = new Creation(create(environment));
        if (current_creation.compare_exchange_strong(creation, created, std::memory_order_acq_rel)) {
            creation = created;
        } else {
            // Another thread created the process's pool meanwhile; `creation` is now theirs.
            delete created->pool;
            delete created;
        }
    }
    if (creation->pool == nullptr) {
        abort_call(pool_unavailable_message + creation->failure);
    }
    return *creation->pool;
}

}  // namespace target_encoder
