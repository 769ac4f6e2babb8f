#pragma once

#include "worker_pool/pool_size.hpp"
#include "worker_pool/worker_pool.hpp"

namespace target_encoder {

using worker_pool::WorkerPool;

// The process's pool, created at the first call with the size `environment`
// gives. The child of a fork gets a pool of its own at its first call, sized
// by what that call passes; the parent's pool is not touched. Creation is
// tried once per process; if it failed, every call aborts with that failure.
WorkerPool& global_pool(const worker_pool::SizeEnvironment& environment);

}  // namespace target_encoder
