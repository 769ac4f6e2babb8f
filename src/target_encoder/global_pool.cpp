#include "global_pool.hpp"

#include <exception>
#include <string>

#include "abort.hpp"
#include "fixed_texts.hpp"
#include "worker_pool/pool_size.hpp"

namespace target_encoder {

WorkerPool& global_pool() {
    struct Creation {
        WorkerPool* pool = nullptr;
        std::string failure;
    };
    static const Creation creation = [] {
        Creation result;
        try {
            // Never destroyed: workers must outlive every caller, up to the
            // very end of the process.
            result.pool = new WorkerPool(worker_pool::configured_worker_count());
        } catch (const std::exception& error) {
            result.failure = error.what();
        }
        return result;
    }();
    if (creation.pool == nullptr) {
        abort_call(pool_unavailable_message + creation.failure);
    }
    return *creation.pool;
}

}  // namespace target_encoder
