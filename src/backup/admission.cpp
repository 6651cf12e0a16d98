/*
 * Counts active writers and lets an operation close the gate to new ones, both under one mutex.
 * admit and count_writer raise the count and return a lease, and the end of that lease lowers it.
 * block() does not wait: its caller watches drained() until the count is 0. As admit tests the
 * flag and counts under one lock, a writer is either counted before block() or refused after it.
 */
#include "orvel/backup/admission.hpp"

namespace orvel::backup_runtime {

std::shared_ptr<Admission> Admission::create() {
    return std::make_shared<Admission>();
}

std::expected<void, std::string_view> Admission::block() {
    const std::lock_guard lock(mutex_);
    if (blocked_) return std::unexpected(kOperationBusy);
    blocked_ = true;
    return {};
}

void Admission::unblock() {
    const std::lock_guard lock(mutex_);
    blocked_ = false;
}

bool Admission::blocked() const {
    const std::lock_guard lock(mutex_);
    return blocked_;
}

bool Admission::drained() const {
    const std::lock_guard lock(mutex_);
    return active_writers_ == 0;
}

std::uint64_t Admission::writers() const {
    const std::lock_guard lock(mutex_);
    return active_writers_;
}

std::expected<WriterLease, std::string_view> admit(const std::shared_ptr<Admission>& gate) {
    if (!gate) return std::unexpected(kNativeUnavailable);
    {
        const std::lock_guard lock(gate->mutex_);
        if (gate->blocked_) return std::unexpected(kMaintenanceActive);
        ++gate->active_writers_;
    }
    return WriterLease(gate);
}

std::expected<WriterLease, std::string_view> count_writer(const std::shared_ptr<Admission>& gate) {
    if (!gate) return std::unexpected(kNativeUnavailable);
    {
        const std::lock_guard lock(gate->mutex_);
        ++gate->active_writers_;
    }
    return WriterLease(gate);
}

WriterLease& WriterLease::operator=(WriterLease&& other) noexcept {
    if (this != &other) {
        // Gives back the place held so far; overwriting gate_ without this would leave that count
        // raised.
        release();
        gate_ = std::move(other.gate_);
    }
    return *this;
}

WriterLease::~WriterLease() {
    release();
}

void WriterLease::release() noexcept {
    if (!gate_) return;
    {
        const std::lock_guard lock(gate_->mutex_);
        --gate_->active_writers_;
    }
    // An empty gate_ marks the place as returned.
    gate_.reset();
}

}  // namespace orvel::backup_runtime
