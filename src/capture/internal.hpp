#pragma once
// What the runtime, the worker and the file code share inside the module.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "orvel/capture/capture.hpp"
#include "orvel/platform/sys.hpp"

namespace orvel::capture {

namespace sys = platform::sys;

// The seam every Ulko write passes: 0 to go ahead, else the errno of an armed fault.
inline int injected_fault(sys::Call call, const std::filesystem::path& path) {
    return sys::injected(call, path.native());
}

// The unbounded first-in-first-out channel to the worker. Sending fails once it is closed.
class CommandChannel {
public:
    bool send(CaptureCmd command);
    // Blocks until a command arrives; none once the channel is closed and empty.
    std::optional<CaptureCmd> receive();
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CaptureCmd> queue_;
    bool closed_ = false;
};

struct Inner {
    Inner(shell::AppHandle handle, std::shared_ptr<CommandChannel> channel, UlkoSnapshot initial,
          bool is_gated, CaptureRuntime::Options opts)
        : app(std::move(handle)),
          commands(std::move(channel)),
          snapshot(std::move(initial)),
          gated(is_gated),
          options(std::move(opts)) {}

    shell::AppHandle app;
    std::shared_ptr<CommandChannel> commands;
    mutable std::mutex snapshot_mutex;
    UlkoSnapshot snapshot;                         // under snapshot_mutex
    std::optional<std::string> recording_session;  // under snapshot_mutex
    std::mutex operations;                         // SessionOperations
    std::mutex lease_mutex;
    std::optional<backup_runtime::WriterLease> lease;  // under lease_mutex
    const bool gated;
    std::atomic<bool> downloading{false};
    const CaptureRuntime::Options options;
    ModelSource model;  // set at construction

    // The model file last found verified or not, by device, inode, size and times: a 1.6 GB
    // digest before every start would cut off the beginning of the conversation.
    struct FileIdentity {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };
    std::mutex hash_mutex;
    std::optional<std::pair<FileIdentity, bool>> model_checked;  // under hash_mutex

    // Change, copy and unlock, then send the copy to every window.
    void update(const std::function<void(UlkoSnapshot&)>& change);
    // The stream of the recording `session_id` ended by itself: the recording is stopped the way
    // a stop would, carrying the failure, unless a stop is on its way already.
    void capture_failed(const std::string& session_id, UlkoError failure);
    void emit(const UlkoSnapshot& copy) const;
    UlkoSnapshot copy() const;

    std::expected<std::filesystem::path, UlkoError> session_root() const;
    // A place on the writer gate; a refusal as the UlkoError named after it.
    std::expected<backup_runtime::WriterLease, UlkoError> admit() const;
    std::shared_ptr<backup_runtime::Admission> gate() const;
    void put_lease(std::optional<backup_runtime::WriterLease> lease_in);
    void release_lease();
};

// Downloads the model to its part file, verifies it and moves it into place.
std::expected<void, UlkoError> download_model(Inner& inner,
                                              const std::filesystem::path& model_path);

// The bytes of the part file a download may keep (deleting one that is too large or wrong).
std::expected<std::uint64_t, UlkoError> usable_part_len(const Inner& inner,
                                                        const std::filesystem::path& part);
std::expected<void, UlkoError> activate_model_part(Inner& inner, const std::filesystem::path& part,
                                                   const std::filesystem::path& model_path);
// "{code} {reason phrase}", or the code alone for an uncommon one.
std::string status_with_reason(long status);

// The speech-to-text program the runtime runs, and whether it is there to run:
// "whisper_missing" names it otherwise.
std::expected<std::filesystem::path, UlkoError> speech_program(const RuntimeOptions& options);
std::expected<void, UlkoError> check_speech_program(const std::filesystem::path& program);

// The worker loop: handles commands until the channel closes.
void controller(std::shared_ptr<Inner> inner, std::shared_ptr<CommandChannel> commands);
// Turns a stored session into a transcript on the worker thread (the lease stays held).
void process_session(Inner& inner, PersistedSession record);
// The outcome into the record: "transcript_ready" or "failed" with the error; true on success.
bool apply_processing_result(PersistedSession& record, const std::expected<void, UlkoError>& result,
                             bool gated);

// The status of a session that could not be read back.
inline UlkoError recovery_corrupt_error() {
    return ulko_error("recovery_corrupt",
                      "Die Aufnahme kann nicht automatisch wiederhergestellt werden.", false);
}
inline UlkoError task_busy_error() {
    return ulko_error("task_busy", "Eine Ulko-Aufgabe läuft bereits.", false);
}
inline UlkoError capture_unavailable_error() {
    return ulko_error("capture_unavailable", "Der Aufnahme-Worker ist nicht verfügbar.", true);
}

}  // namespace orvel::capture
