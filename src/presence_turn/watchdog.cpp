#include <pthread.h>

#include <cstdio>
#include <system_error>

#include "orvel/presence_turn/presence_turn.hpp"

namespace orvel::presence_turn {

// Lives as long as the thread or the owner, whichever is longer: the owner may be released by the
// watchdog's own thread (it holds the application only weakly), and then the thread detaches.
struct TimeoutWatchdog::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
};

std::unique_ptr<TimeoutWatchdog> TimeoutWatchdog::start(ControllerLookup controller,
                                                        std::shared_ptr<Effects> effects,
                                                        Duration interval) {
    auto watchdog = std::make_unique<TimeoutWatchdog>();
    auto shared = std::make_shared<Shared>();
    watchdog->shared_ = shared;
    try {
        watchdog->thread_ = std::thread(
            [shared, controller = std::move(controller), effects = std::move(effects), interval] {
                // Linux keeps thread names to 15 bytes.
                pthread_setname_np(pthread_self(), "presence-watch");
                std::unique_lock lock(shared->mutex);
                while (!shared->wake.wait_for(lock, interval, [&] { return shared->stopping; })) {
                    lock.unlock();
                    if (auto c = controller()) c->expire_stale(*effects);
                    lock.lock();
                }
            });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "[presence-turn] Timeout-Watchdog konnte nicht gestartet werden: %s\n",
                     e.what());
        return nullptr;
    }
    return watchdog;
}

TimeoutWatchdog::~TimeoutWatchdog() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace orvel::presence_turn
