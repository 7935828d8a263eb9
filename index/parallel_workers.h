// Runs one worker loop on several threads, for jobs whose workers take their
// work from a shared queue (adding tracks).
#ifndef SONMARK_INDEX_PARALLEL_WORKERS_H
#define SONMARK_INDEX_PARALLEL_WORKERS_H

#include <exception>
#include <thread>
#include <vector>

namespace sonmark::index {

// `worker` on the calling thread and on up to `jobs - 1` more, returning
// when all have returned. A thread the system refuses to start (address
// space, process limits) leaves its share to the others instead of ending
// the program: the calling thread always works, so the job still gets done.
// `worker` must not throw.
template <class Worker>
void runOnThreads(unsigned jobs, Worker& worker) {
    std::vector<std::thread> threads;
    try {
        threads.reserve(jobs > 1 ? jobs - 1 : 0);
        for (unsigned t = 1; t < jobs; ++t) threads.emplace_back([&worker] { worker(); });
    } catch (const std::exception&) {
        // Fewer threads than asked; those started, and this one, do it all.
    }
    worker();
    for (auto& t : threads) t.join();
}

}  // namespace sonmark::index

#endif
