#pragma once
// A fault seam for the Ulko file operations: tests run as root, where permissions cannot make a
// write fail, so they arm a fault instead. Not for use outside tests.
#include <cstdint>
#include <filesystem>
#include <functional>

namespace orvel::capture::testing {

// Kinds of file operations, as bits so that a fault can select several.
enum Call : std::uint32_t {
    MakeDir = 1u << 0,
    CreateFile = 1u << 1,  // a temporary or track file
    Write = 1u << 2,
    Sync = 1u << 3,  // a file's or a directory's flush
    Rename = 1u << 4,
    Link = 1u << 5,
    RemoveTree = 1u << 6,
    Read = 1u << 7,  // reading a file to digest it
};
inline constexpr std::uint32_t kAllCalls = 0xFF;

struct Fault {
    std::uint32_t calls = kAllCalls;  // which kinds count
    std::uint64_t nth = 1;            // 1-based among counted calls
    int error = 5;                    // EIO
    bool sticky = false;              // every counted call from the Nth on fails
    // When set, only calls on paths it accepts count.
    std::function<bool(const std::filesystem::path&)> path_filter;
};

void arm(Fault fault);
void disarm() noexcept;

// Disarms when it goes out of scope.
struct ArmedFault {
    explicit ArmedFault(Fault fault) { arm(std::move(fault)); }
    ~ArmedFault() { disarm(); }
    ArmedFault(const ArmedFault&) = delete;
    ArmedFault& operator=(const ArmedFault&) = delete;
};

}  // namespace orvel::capture::testing
