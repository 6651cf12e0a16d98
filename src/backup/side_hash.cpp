#include "orvel/backup/side_hash.hpp"

#include "internal.hpp"

namespace orvel::backup {

struct SideHash::State {
    platform::Sha256 hash;
};

SideHash::SideHash() : state_(std::make_unique<State>()) {
    thread_ = std::thread([this] { run(); });
}

SideHash::~SideHash() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void SideHash::submit(std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        piece_ = bytes;
        busy_ = true;
    }
    cv_.notify_all();
}

void SideHash::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !busy_; });
}

Result<Digest> SideHash::finish() {
    wait();
    const auto digest = state_->hash.finish();
    if (!digest) return std::unexpected(Error::Io);
    return *digest;
}

void SideHash::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return busy_ || stop_; });
        if (!busy_) return;
        const auto piece = piece_;
        lock.unlock();
        state_->hash.update(piece);
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

}  // namespace orvel::backup
