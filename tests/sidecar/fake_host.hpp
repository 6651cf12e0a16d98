/*
 * Answers the supervisor's calls from plain fields that a test sets beforehand, and keeps a record
 * of scripts, events, log lines and window calls. Recording happens under one mutex and wakes
 * wait_for(), so a test can block until the supervisor has acted on another thread. Tasks run on
 * detached threads, or queue up until run_deferred() when defer_tasks is set. Nothing joins those
 * threads, so the host must outlive the work handed to it.
 */
#pragma once
// A stand-in for the desktop shell, the backup runtime and the companion store that records what
// the supervisor asks of them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvel/sidecar/sidecar.hpp"

namespace orvel::testing {

class FakeHost final : public SupervisorHost {
public:
    struct Script {
        std::string label;
        std::string text;
    };
    struct Emitted {
        std::string event;
        std::string payload;  // dumped JSON, key order kept
    };

    SidecarState state;
    std::optional<std::filesystem::path> resources;
    CompanionDirs dirs;
    std::optional<std::filesystem::path> memory_db;
    bool main_window = true;
    bool controller = false;
    // Atomic because admission_blocked() reads it without the mutex, so a test may flip it while
    // supervisor threads run.
    std::atomic<bool> gate_blocked{false};
    bool defer_tasks = false;
    ProbeOptions probe;
    StopTimings stop;

    SidecarState& sidecar_state() override { return state; }

    bool eval_script(std::string_view label, std::string script) override {
        // The script is recorded before the window is checked, so one sent to a missing window or
        // to another label still shows up in scripts although the call returns false.
        record([&] { scripts.push_back({std::string(label), std::move(script)}); });
        return main_window && label == "main";
    }
    void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
        record([&] { events.push_back({std::string(event), payload.dump()}); });
    }
    std::expected<void, std::string> activate_main_window() override {
        // Counts attempts, including those that fail for want of a controller.
        record([&] { ++activations; });
        if (!controller) return std::unexpected("no controller");
        return {};
    }
    void show_and_focus_main_window() override {
        record([&] { ++shows; });
    }
    std::optional<std::filesystem::path> resource_dir() override { return resources; }
    void spawn_task(std::function<void()> task) override {
        if (defer_tasks) {
            std::lock_guard lock(mutex_);
            deferred_.push_back(std::move(task));
            return;
        }
        std::thread(std::move(task)).detach();
    }
    void spawn_blocking(std::function<void()> work) override {
        std::thread(std::move(work)).detach();
    }
    bool admission_blocked() override { return gate_blocked; }
    std::optional<std::filesystem::path> restored_memory_db() override { return memory_db; }
    CompanionDirs companion_dirs() override { return dirs; }
    void log_line(std::string_view line) override {
        record([&] { logs.emplace_back(line); });
    }
    ProbeOptions probe_options() override { return probe; }
    StopTimings stop_timings() override { return stop; }

    void run_deferred() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            // Swapping empties the queue under the lock and starts the threads outside it. A task
            // deferred in the meantime lands in the fresh queue and waits for the next call.
            tasks.swap(deferred_);
        }
        for (auto& task : tasks) std::thread(std::move(task)).detach();
    }

    // Waits until `condition` holds (checked under the recording lock) or the time is up.
    bool wait_for(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The condition runs with mutex_ held, so it must not call lock() or anything that
        // records, which would deadlock. Changes made outside record() wake nobody; use
        // poll_until() for those.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, condition);
    }
    // Waits for a condition on the supervision state, polled.
    static bool poll_until(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // No lock is held here, so the condition takes whatever locks its state needs. It is
        // tested before the deadline, hence at least once even with a zero timeout.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Read these only under lock() or after wait_for().
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    std::vector<Script> scripts;
    std::vector<Emitted> events;
    std::vector<std::string> logs;
    int activations = 0;
    int shows = 0;

private:
    template <typename F>
    void record(F&& change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> deferred_;
};

}  // namespace orvel::testing
