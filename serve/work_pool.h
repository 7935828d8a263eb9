// Runs jobs on a fixed set of threads. A job goes to the thread that became
// free last, whose caches still hold what the previous job used (the index,
// the buffers of a query), or waits in order for the first thread to free.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sonmark::serve {

class WorkPool {
public:
    explicit WorkPool(unsigned threads);
    // Runs the jobs still waiting, then ends the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Safe from any thread. The job must not throw.
    void submit(std::function<void()> job);

private:
    struct Worker {
        std::condition_variable wake;
        std::function<void()> job;
    };
    void run(Worker& worker);

    std::mutex mutex_;
    std::deque<std::function<void()>> waiting_;
    std::vector<Worker*> idle_;  // the one free last at the back
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace sonmark::serve
