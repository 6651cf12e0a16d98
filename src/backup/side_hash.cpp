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
    work_cv_.notify_all();
    thread_.join();
}

void SideHash::submit(std::span<const std::uint8_t> bytes) {
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        idle = unhashed_ == 0;
        pieces_.push_back(bytes);
        ++unhashed_;
    }
    // A thread still hashing takes the next piece without being woken.
    if (idle) work_cv_.notify_one();
}

void SideHash::wait(std::size_t behind) {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return unhashed_ <= behind; });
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
        work_cv_.wait(lock, [&] { return !pieces_.empty() || stop_; });
        // Pieces still queued when the owner leaves are not hashed: their bytes may be gone.
        if (stop_) return;
        const auto piece = pieces_.front();
        pieces_.pop_front();
        lock.unlock();
        state_->hash.update(piece);
        lock.lock();
        --unhashed_;
        done_cv_.notify_all();
    }
}

}  // namespace orvel::backup
