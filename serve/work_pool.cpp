/*
 * Passes each job through a worker's own slot or the shared queue, all guarded by mutex_. A worker
 * empties its slot, then the queue, and sleeps only when both are empty.
 */
#include "work_pool.h"

namespace sonmark::serve {

WorkPool::WorkPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& worker : workers_) threads_.emplace_back([this, w = worker.get()] { run(*w); });
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    for (auto& worker : workers_) worker->wake.notify_one();
    for (auto& thread : threads_) thread.join();
}

void WorkPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (idle_.empty()) {
        waiting_.push_back(std::move(job));
        return;
    }
    Worker* worker = idle_.back();
    // Popped under the lock, so no second submit can overwrite this slot before the worker wakes.
    idle_.pop_back();
    worker->job = std::move(job);
    lock.unlock();
    worker->wake.notify_one();
}

void WorkPool::run(Worker& worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!worker.job) {
            if (!waiting_.empty()) {
                worker.job = std::move(waiting_.front());
                waiting_.pop_front();
            } else if (stopping_) {
                // Reached only with the queue empty, so shutdown still runs waiting jobs.
                return;
            } else {
                idle_.push_back(&worker);
                worker.wake.wait(lock, [&] { return worker.job || stopping_; });
                continue;
            }
        }
        const std::function<void()> job = std::move(worker.job);
        // A moved-from std::function may still test true, which would run it again.
        worker.job = nullptr;
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace sonmark::serve
