#pragma once
// The writer admission gate: every writer of the user's data takes a lease first; a backup, a
// restore or the normal restart blocks the gate and waits until the leases already out are gone.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

namespace orvel::backup_runtime {

inline constexpr std::string_view kNativeUnavailable = "native_unavailable";
inline constexpr std::string_view kMaintenanceActive = "maintenance_active";
inline constexpr std::string_view kOperationBusy = "operation_busy";

class WriterLease;

class Admission {
public:
    // Open, no writers. Shared by the runtime and every lease.
    static std::shared_ptr<Admission> create();
    Admission() = default;

    // "operation_busy" when already blocked; nothing changes then.
    std::expected<void, std::string_view> block();
    void unblock();
    bool blocked() const;
    bool drained() const;
    std::uint64_t writers() const;

private:
    friend std::expected<WriterLease, std::string_view> admit(
        const std::shared_ptr<Admission>& gate);
    friend std::expected<WriterLease, std::string_view> count_writer(
        const std::shared_ptr<Admission>& gate);
    friend class WriterLease;

    mutable std::mutex mutex_;
    std::uint64_t active_writers_ = 0;
    bool blocked_ = false;
};

// A place on the gate, held for as long as its holder writes. Movable across threads, not
// copyable; its end lowers the writer count exactly once.
class WriterLease {
public:
    WriterLease(WriterLease&& other) noexcept = default;
    WriterLease& operator=(WriterLease&& other) noexcept;
    WriterLease(const WriterLease&) = delete;
    WriterLease& operator=(const WriterLease&) = delete;
    ~WriterLease();

private:
    explicit WriterLease(std::shared_ptr<Admission> gate) : gate_(std::move(gate)) {}
    friend std::expected<WriterLease, std::string_view> admit(
        const std::shared_ptr<Admission>& gate);
    friend std::expected<WriterLease, std::string_view> count_writer(
        const std::shared_ptr<Admission>& gate);
    void release() noexcept;

    std::shared_ptr<Admission> gate_;
};

// A lease on `gate`: "native_unavailable" without a gate (no backup runtime registered),
// "maintenance_active" while it is blocked. The application-level `admit(app)` looks the runtime's
// gate up and calls this.
std::expected<WriterLease, std::string_view> admit(const std::shared_ptr<Admission>& gate);
// A lease taken whether or not the gate is blocked: for a writer that a blocked gate must wait for
// instead of refusing (the Ulko transcript take-over). "native_unavailable" without a gate.
std::expected<WriterLease, std::string_view> count_writer(const std::shared_ptr<Admission>& gate);

}  // namespace orvel::backup_runtime
