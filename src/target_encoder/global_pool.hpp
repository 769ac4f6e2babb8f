#pragma once

#include "worker_pool/worker_pool.hpp"

namespace target_encoder {

using worker_pool::WorkerPool;

// The process's pool, created at the first call with the configured size.
// Creation is tried once; if it failed, every call aborts with that failure.
WorkerPool& global_pool();

}  // namespace target_encoder
