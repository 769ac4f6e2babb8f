#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "work_deque.hpp"

namespace worker_pool {

class WorkerPool;

// A unit of forked work. It lives on the stack of the thread that forked it,
// which never leaves that frame before the job is done.
class Job {
public:
    Job(WorkerPool* pool, int owner) noexcept : pool_(pool), owner_(owner) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Runs the work on worker `runner` (-1 for a thread outside the pool),
    // keeping its failure for the thread that waits on it.
    void execute(int runner) noexcept;
    bool done() const noexcept { return done_.load(std::memory_order_acquire); }
    void rethrow_failure() const {
        if (failure_) std::rethrow_exception(failure_);
    }

protected:
    ~Job() = default;

private:
    virtual void run(bool migrated) = 0;

    WorkerPool* pool_;
    int owner_;
    std::exception_ptr failure_;
    std::atomic<bool> done_{false};
};

template <class Work>
class FunctionJob final : public Job {
public:
    FunctionJob(WorkerPool* pool, int owner, Work& work) noexcept : Job(pool, owner), work_(work) {}

private:
    void run(bool migrated) override { work_(migrated); }
    Work& work_;
};

// A process-wide fork-join pool with one work-stealing deque per worker and
// one queue for work handed in from outside. Idle workers, and threads that
// wait for a job, sleep on a condition variable instead of spinning.
class WorkerPool {
public:
    // Throws std::system_error when a thread cannot be started; the threads
    // already started are stopped again first.
    explicit WorkerPool(std::size_t worker_count);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t worker_count() const noexcept { return workers_.size(); }

    // Runs both callables, possibly in parallel, and returns when both are
    // done. `second` is told whether it runs on another thread than the one
    // that forked it. When both fail, the failure of `first` is rethrown.
    template <class First, class Second>
    void join(First&& first, Second&& second) {
        const int self = current_worker_index();
        if (self < 0) {
            run_inside([&](bool) { join(first, second); });
            return;
        }
        FunctionJob<Second> second_job(this, self, second);
        workers_[static_cast<std::size_t>(self)]->deque.push(&second_job);
        notify_work_available();
        std::exception_ptr first_failure;
        try {
            first();
        } catch (...) {
            first_failure = std::current_exception();
        }
        complete(second_job, self);
        if (first_failure) std::rethrow_exception(first_failure);
        second_job.rethrow_failure();
    }

    // Runs `work(migrated)` on a worker of this pool and blocks the calling
    // thread until it is done. On a worker of this pool it simply runs it.
    template <class Work>
    void run_inside(Work&& work) {
        if (current_worker_index() >= 0) {
            work(false);
            return;
        }
        FunctionJob<Work> job(this, -1, work);
        inject(&job);
        wait_outside_pool(job);
        job.rethrow_failure();
    }

    // Calls body(first, last) on pieces that together cover [first, end),
    // splitting the range in halves recursively: the lower half stays with
    // the splitting thread, the upper half is offered to idle workers. The
    // split budget starts at the worker count and halves with each split; a
    // half that another worker took may split again, so idle workers keep
    // finding work. When pieces fail, the lowest piece's failure is rethrown.
    template <class Body>
    void for_each_range(std::size_t first, std::size_t end, Body&& body) {
        split_range(first, end, worker_count(), false, body);
    }

    // Index of the calling thread among this pool's workers, or -1.
    int current_worker_index() const noexcept;

private:
    friend class Job;

    struct Worker {
        WorkDeque<Job> deque;
        std::thread thread;
    };

    template <class Body>
    void split_range(std::size_t first, std::size_t end, std::size_t splits, bool migrated, Body& body) {
        if (end - first < 2 || (splits == 0 && !migrated)) {
            body(first, end);
            return;
        }
        const std::size_t remaining = migrated ? std::max(worker_count(), splits / 2) : splits / 2;
        const std::size_t middle = first + (end - first) / 2;
        join([&] { split_range(first, middle, remaining, false, body); },
             [&](bool moved) { split_range(middle, end, remaining, moved, body); });
    }

    // Once a job is published, nothing until it is done may throw: unwinding
    // would free the job's frame while a thief may still be running it. So
    // the waiting path is noexcept, and publishing either fails before the job
    // is visible or not at all.
    void worker_main(int index);
    Job* find_work(int self) noexcept;
    void inject(Job* job);
    void complete(Job& job, int self) noexcept;
    void wait_outside_pool(const Job& job) noexcept;
    void notify_work_available() noexcept;
    void stop_workers() noexcept;

    std::vector<std::unique_ptr<Worker>> workers_;
    std::mutex injected_mutex_;
    std::deque<Job*> injected_;

    // Every event a sleeper may wait for (new work, a migrated job finished,
    // shutdown) increments the epoch under the mutex. A sleeper reads the
    // epoch before it looks for work, so an event in between keeps it awake.
    std::mutex sleep_mutex_;
    std::condition_variable wake_;
    std::atomic<std::uint64_t> epoch_{0};
    bool stopping_ = false;
};

}  // namespace worker_pool
