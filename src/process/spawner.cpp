/*
 * Callers hand a job to one detached thread and block until it has run. The job record lives on
 * the caller's stack and the queue holds a bare pointer to it, which works because the caller
 * cannot return before `done` is set under the mutex.
 */
#include "spawner.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace orvel::process::detail {
namespace {

struct Job {
    const std::function<void()>* work;
    bool done = false;
};

// Shared with the thread, so that static destruction at exit never pulls the queue from under it.
struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<Job*> jobs;
};

void serve(const std::shared_ptr<Queue>& queue) {
    std::unique_lock lock(queue->mutex);
    for (;;) {
        queue->wake.wait(lock, [&] { return !queue->jobs.empty(); });
        Job* job = queue->jobs.front();
        queue->jobs.pop_front();
        lock.unlock();
        (*job->work)();
        lock.lock();
        job->done = true;
        // Waiting callers share this one condition, so all are woken and each checks its own
        // `done` flag.
        queue->finished.notify_all();
    }
}

std::shared_ptr<Queue> start_spawner() {
    auto queue = std::make_shared<Queue>();
    std::thread([queue] { serve(queue); }).detach();
    return queue;
}

}  // namespace

void run_on_spawner(const std::function<void()>& work) {
    static const std::shared_ptr<Queue> queue = start_spawner();
    Job job{&work};
    std::unique_lock lock(queue->mutex);
    queue->jobs.push_back(&job);
    queue->wake.notify_all();
    queue->finished.wait(lock, [&] { return job.done; });
}

}  // namespace orvel::process::detail
