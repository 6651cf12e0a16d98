#include <pthread.h>

#include <cstdio>
#include <system_error>

#include "orvel/presence_turn.hpp"

namespace orvel::presence_turn {

std::unique_ptr<TimeoutWatchdog> TimeoutWatchdog::start(ControllerLookup controller,
                                                        std::shared_ptr<Effects> effects,
                                                        Duration interval) {
    auto watchdog = std::make_unique<TimeoutWatchdog>();
    auto* self = watchdog.get();
    try {
        self->thread_ = std::thread(
            [self, controller = std::move(controller), effects = std::move(effects), interval] {
                // Linux keeps thread names to 15 bytes.
                pthread_setname_np(pthread_self(), "presence-watch");
                std::unique_lock lock(self->mutex_);
                while (!self->wake_.wait_for(lock, interval, [self] { return self->stopping_; })) {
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
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace orvel::presence_turn
