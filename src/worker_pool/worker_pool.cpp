#include "worker_pool.hpp"

#include <pthread.h>

#include <string>

namespace worker_pool {
namespace {

struct CurrentWorker {
    const WorkerPool* pool = nullptr;
    int index = -1;
};
// Initial-exec: the variable then lies in each thread's static block, made
// with the thread. Otherwise a thread's first access to a variable of a
// loaded library allocates that thread's block, and glibc ends the process
// when that allocation fails, as it may while a pool that cannot start
// takes the last of the address space.
[[gnu::tls_model("initial-exec")]] thread_local CurrentWorker current_worker;

}  // namespace

void Job::execute(int runner) noexcept {
    const bool migrated = runner != owner_;
    try {
        run(migrated);
    } catch (...) {
        failure_ = std::current_exception();
    }
    // Once done is set, the owner may return and destroy this job: read the
    // pool pointer first.
    WorkerPool* pool = pool_;
    done_.store(true, std::memory_order_release);
    if (migrated) pool->notify_work_available();
}

WorkerPool::WorkerPool(std::size_t worker_count) {
    workers_.reserve(worker_count);
    for (std::size_t index = 0; index < worker_count; ++index) {
        workers_.push_back(std::make_unique<Worker>());
    }
    try {
        for (std::size_t index = 0; index < worker_count; ++index) {
            workers_[index]->thread = std::thread([this, index] { worker_main(static_cast<int>(index)); });
            // Named here rather than by the thread itself, so that every worker
            // carries its name as soon as the pool exists. Names are limited to
            // 15 characters.
            const std::string name = "zelvane-work-" + std::to_string(index);
            pthread_setname_np(workers_[index]->thread.native_handle(), name.substr(0, 15).c_str());
        }
    } catch (...) {
        stop_workers();
        throw;
    }
}

WorkerPool::~WorkerPool() { stop_workers(); }

void WorkerPool::stop_workers() noexcept {
    {
        std::lock_guard lock(sleep_mutex_);
        stopping_ = true;
        epoch_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

int WorkerPool::current_worker_index() const noexcept {
    return current_worker.pool == this ? current_worker.index : -1;
}

void WorkerPool::worker_main(int index) {
    current_worker = {this, index};
    for (;;) {
        const std::uint64_t seen = epoch_.load(std::memory_order_acquire);
        if (Job* job = find_work(index)) {
            job->execute(index);
            continue;
        }
        std::unique_lock lock(sleep_mutex_);
        if (stopping_) return;
        wake_.wait(lock, [&] { return stopping_ || epoch_.load(std::memory_order_relaxed) != seen; });
        if (stopping_) return;
    }
}

Job* WorkerPool::find_work(int self) noexcept {
    if (Job* job = workers_[static_cast<std::size_t>(self)]->deque.pop()) return job;
    {
        std::lock_guard lock(injected_mutex_);
        if (!injected_.empty()) {
            Job* job = injected_.front();
            injected_.pop_front();
            return job;
        }
    }
    const std::size_t count = workers_.size();
    for (std::size_t step = 1; step < count; ++step) {
        const std::size_t victim = (static_cast<std::size_t>(self) + step) % count;
        if (Job* job = workers_[victim]->deque.steal()) return job;
    }
    return nullptr;
}

void WorkerPool::inject(Job* job) {
    {
        std::lock_guard lock(injected_mutex_);
        // A queue that cannot grow throws here, with the job not yet queued.
        injected_.push_back(job);
    }
    notify_work_available();
}

void WorkerPool::notify_work_available() noexcept {
    {
        std::lock_guard lock(sleep_mutex_);
        epoch_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
}

// The forking worker gets its job done: run it here if nobody stole it,
// otherwise help with other work until the thief has finished it.
void WorkerPool::complete(Job& job, int self) noexcept {
    while (!job.done()) {
        const std::uint64_t seen = epoch_.load(std::memory_order_acquire);
        if (job.done()) return;
        if (Job* other = find_work(self)) {
            other->execute(self);
            continue;
        }
        std::unique_lock lock(sleep_mutex_);
        wake_.wait(lock, [&] { return job.done() || epoch_.load(std::memory_order_relaxed) != seen; });
    }
}

void WorkerPool::wait_outside_pool(const Job& job) noexcept {
    std::unique_lock lock(sleep_mutex_);
    wake_.wait(lock, [&] { return job.done(); });
}

}  // namespace worker_pool
