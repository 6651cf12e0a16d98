#pragma once
// SHA-256 on a thread of its own, one piece at a time, so that hashing a piece overlaps with
// writing it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "orvel/backup/backup.hpp"

namespace orvel::backup {

class SideHash {
public:
    SideHash();
    SideHash(const SideHash&) = delete;
    SideHash& operator=(const SideHash&) = delete;
    ~SideHash();
    // The bytes must stay valid until wait() returns.
    void submit(std::span<const std::uint8_t> bytes);
    void wait();
    Result<Digest> finish();

private:
    struct State;
    void run();
    std::unique_ptr<State> state_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::span<const std::uint8_t> piece_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace orvel::backup
