#pragma once
// SHA-256 on a thread of its own, so that hashing overlaps with reading and writing. Pieces are
// hashed in the order they were submitted; a caller may run several pieces ahead, so that the
// hashing thread finds the next piece waiting instead of sleeping until it is handed over.
#include <condition_variable>
#include <cstdint>
#include <deque>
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
    // The bytes must stay valid until a wait() says they were hashed.
    void submit(std::span<const std::uint8_t> bytes);
    // Returns once at most `behind` submitted pieces are still to be hashed (all of them with 0).
    void wait(std::size_t behind = 0);
    Result<Digest> finish();

private:
    struct State;
    void run();
    std::unique_ptr<State> state_;
    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<std::span<const std::uint8_t>> pieces_;
    std::size_t unhashed_ = 0;  // queued plus the one being hashed
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace orvel::backup
