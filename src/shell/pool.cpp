/*
 * Runs tasks on at most max_ threads, started on demand and retired when idle. submit queues a
 * task and wakes or starts a worker; a worker takes tasks in order and ends once it has waited
 * idle_timeout_ in vain while more than core_ threads live. mutex_ guards the queue, the counters
 * and the thread table, and is released while a task runs.
 */
#include <cstdio>

#include "core.hpp"

namespace orvel::shell {

Pool::Pool(std::size_t core_threads, std::size_t max_threads, std::chrono::milliseconds idle)
    : core_(core_threads), max_(max_threads), idle_timeout_(idle) {}

Pool::~Pool() {
    std::vector<std::thread> to_join;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        for (auto& [id, thread] : threads_) to_join.push_back(std::move(thread));
        threads_.clear();
    }
    // Joined without mutex_, which the workers need in order to see stopping_ and end.
    for (auto& thread : to_join) {
        if (!thread.joinable()) continue;
        // The last handle of the app may be dropped by a task on this very pool.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void Pool::join_finished_locked(std::vector<std::thread>& out) {
    for (auto id : finished_) {
        auto found = threads_.find(id);
        if (found == threads_.end()) continue;
        out.push_back(std::move(found->second));
        threads_.erase(found);
    }
    finished_.clear();
}

void Pool::submit(Task task) {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        join_finished_locked(finished);
        // waiting_ still counts a woken thread that has not yet resumed: with one such thread and
        // two queued tasks, 2 > 1 starts another.
        queue_.push_back(std::move(task));
        // Start a thread when every live one is busy, so a task that waits on another never
        // starves.
        if (queue_.size() > waiting_ && threads_.size() < max_) {
            std::thread thread([this] { worker(); });
            auto id = thread.get_id();
            threads_.emplace(id, std::move(thread));
        } else {
            // With max_ threads all busy this wakes nobody, but a worker looks at the queue before
            // it waits.
            wake_.notify_one();
        }
    }
    for (auto& thread : finished) thread.join();
}

void Pool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_cv_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

std::size_t Pool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - finished_.size();
}

void Pool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            // Looked at only with an empty queue, so tasks already queued still run after a stop.
            if (stopping_) return;
            ++waiting_;
            const bool woke = wake_.wait_for(lock, idle_timeout_,
                                             [this] { return !queue_.empty() || stopping_; });
            --waiting_;
            if (!woke && threads_.size() - finished_.size() > core_) {
                // A thread can't join itself, so it leaves its id for a later submit to join it.
                finished_.push_back(std::this_thread::get_id());
                return;
            }
            continue;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        task();
        task = nullptr;  // destroy captures outside the lock
        lock.lock();
        --busy_;
        if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
    }
}

}  // namespace orvel::shell
