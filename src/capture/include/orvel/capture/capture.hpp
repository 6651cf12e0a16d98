#pragma once
// Ulko voice capture: the status and error records, the session directory with its record, the
// recovery of stored sessions, the transcript's place in the vault inbox, and the runtime that
// owns the status, the writer lease and the capture worker.
//
//   records        UlkoError, UlkoSnapshot and its parts, SessionConfig, PersistedSession
//   session files  session_root, create_session_dir, atomic_write(_new), persist/load, safe paths
//   recovery       PersistedSession::status, upsert_recovery, remove_session_dir_from_root, scan
//   transcripts    transcript_filename, unique_transcript_target, transcript_document, checks
//   runtime        CaptureRuntime (create, snapshot, update, report_error, stop, retry, discard,
//                  complete_orvel_transcript) and the worker it starts
//
// Every operation answers its result or an UlkoError; none ends the process on what it finds on
// disk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "orvel/backup/admission.hpp"
#include "orvel/shell/shell.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel::capture {

// ---- Errors ------------------------------------------------------------------------------------

// {code, message, retryable}; shared with the supervisor's endpoint lookup.
using orvel::SidecarEndpoint;
using orvel::UlkoError;

UlkoError ulko_error(std::string code, std::string message, bool retryable);
// The system error's text as the message.
UlkoError io_error(std::string code, const std::error_code& error, bool retryable);
nlohmann::ordered_json to_json(const UlkoError& error);
// An object with `code`, `message` and `retryable` (other keys skipped) or an array of the three.
std::expected<UlkoError, std::string> read_ulko_error(const nlohmann::json& value);

// ---- Status records ----------------------------------------------------------------------------

enum class ModelState { checking, missing, downloading, verifying, ready, error };
enum class TaskPhase { idle, recording, transcribing, transcript_ready, error };
std::string_view to_string(ModelState state);
std::string_view to_string(TaskPhase phase);

// The expected size of the speech model file.
inline constexpr std::uint64_t kModelTotalBytes = 1'624'555'275;

struct ModelStatus {
    ModelState state = ModelState::checking;
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
    friend bool operator==(const ModelStatus&, const ModelStatus&) = default;
};

struct TaskStatus {
    TaskPhase phase = TaskPhase::idle;
    std::optional<std::uint64_t> started_at;
    std::optional<std::string> transcript_path;
    friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};

struct RecoverySessionStatus {
    std::string session_id;
    TaskPhase phase = TaskPhase::error;
    std::uint64_t started_at = 0;
    std::optional<std::string> transcript_path;
    std::optional<UlkoError> error;
    bool retryable = false;
    bool discardable = true;
};

struct UlkoSnapshot {
    bool supported = true;
    bool consent_required = true;
    ModelStatus model;
    TaskStatus task;
    std::vector<RecoverySessionStatus> recovery_sessions;  // ascending started_at
    std::optional<UlkoError> error;
};

// Keys in record order; absent optionals are left out, never null.
nlohmann::ordered_json to_json(const ModelStatus& model);
nlohmann::ordered_json to_json(const TaskStatus& task);
nlohmann::ordered_json to_json(const RecoverySessionStatus& entry);
nlohmann::ordered_json to_json(const UlkoSnapshot& snapshot);

inline constexpr std::string_view kUlkoStatusEvent = "orvel://ulko-status";

// How many Ulko sessions hold up a backup, a restore or a restart: every recovery entry that the
// user can discard, plus one while the task records or transcribes. An entry that cannot be
// discarded (a stray file named like a session) is left out, since nothing could ever clear it.
std::uint64_t ulko_sessions(const UlkoSnapshot& snapshot);

// ---- Session record ----------------------------------------------------------------------------

struct SessionConfig {
    std::filesystem::path model_path;
    std::filesystem::path inbox_path;
    std::filesystem::path vault_path;
    bool allow_create_inbox = false;
    std::string product_label;
    std::uint64_t started_at = 0;
    friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

enum class PersistedSessionState {
    captured,
    processing,
    failed,
    transcript_ready,
    completed,
    discarded
};
std::string_view to_string(PersistedSessionState state);

struct PersistedSession {
    std::uint32_t schema_version = 1;
    std::string session_id;
    PersistedSessionState state = PersistedSessionState::captured;
    SessionConfig config;
    std::optional<double> system_first_pts;
    std::optional<double> microphone_first_pts;
    std::filesystem::path transcript_path;
    std::optional<UlkoError> error;

    // The recovery entry this record stands for.
    RecoverySessionStatus status() const;
};

// SessionConfig as its six keys, in order.
std::expected<nlohmann::ordered_json, std::string> to_json(const SessionConfig& config);
// The compact form of "session.json": keys in order, `error` always written (null when none),
// presentation times as shortest numbers or null. Fails for a path that is not valid UTF-8.
std::expected<std::string, std::string> serialise_session(const PersistedSession& session);
// One JSON object and nothing after it; unknown keys ignored; duplicates, wrong types, missing
// required keys and unknown states refused. The error is the reader's text.
std::expected<PersistedSession, std::string> parse_session(std::string_view text);
// The rules a record that was read must hold (start time, label, absolute paths, transcript
// directly in the inbox, presentation times); "recovery_corrupt" when one is broken.
std::expected<void, UlkoError> validate_session_descriptor(const PersistedSession& session);

// The presentation times a stopped recording stores: each only when finite and within 0 to 10^12
// seconds (-0 read as 0), and neither when the two lie more than 30 s apart, so that the record
// stays readable (the mix then starts both tracks together).
std::pair<std::optional<double>, std::optional<double>> storable_first_times(
    std::optional<double> system, std::optional<double> microphone);

// ---- Session directory -------------------------------------------------------------------------

inline constexpr std::string_view kSessionFile = "session.json";
inline constexpr std::string_view kSystemTrack = "system.f32le";
inline constexpr std::string_view kMicrophoneTrack = "microphone.f32le";
inline constexpr std::string_view kMixedWav = "mixed-16k.wav";
inline constexpr std::string_view kCleanupMarker = ".cleanup-authorized-v1";
inline constexpr std::uint64_t kSessionFileLimit = 65'536;

// Names session directories, temporary files and clean-up names; never repeats in one process.
extern std::atomic<std::uint64_t> SESSION_SEQUENCE;

// 9 to 96 bytes, "session-" first, only ASCII letters, digits and "-".
bool valid_session_id(std::string_view id);

// The root below the application's local data folder, given that folder.
std::filesystem::path session_root_in(const std::filesystem::path& local_data_dir);
std::expected<std::filesystem::path, UlkoError> session_root(const shell::AppHandle& app);
// Creates the root (mode 0700: recordings are private) and a new, empty session directory in it.
std::expected<std::filesystem::path, UlkoError> create_session_dir_in(
    const std::filesystem::path& root);

std::filesystem::path unique_sibling(const std::filesystem::path& path);
std::error_code sync_directory(const std::filesystem::path& path);
// Replaces or creates `path` through a flushed temporary sibling (mode 0600).
std::expected<void, UlkoError> atomic_write(const std::filesystem::path& path,
                                            std::string_view bytes);
// Creates `path` by a hard link of a flushed temporary file, never replacing anything; a target
// that already holds exactly these bytes counts as written.
std::expected<void, UlkoError> atomic_write_new(const std::filesystem::path& path,
                                                std::string_view bytes);

std::expected<void, UlkoError> persist_session_in_root(const std::filesystem::path& root,
                                                       const PersistedSession& session);
std::expected<PersistedSession, UlkoError> load_session_in_root(const std::filesystem::path& root,
                                                                std::string_view id);
std::expected<PersistedSession, UlkoError> load_session_from_dir(
    const std::filesystem::path& directory, std::string_view id);

std::expected<std::filesystem::path, UlkoError> safe_session_dir_from_root(
    const std::filesystem::path& root, std::string_view id);
std::expected<std::filesystem::path, UlkoError> regular_session_file(
    const std::filesystem::path& directory, std::string_view name);
std::expected<std::filesystem::path, UlkoError> safe_derived_file(
    const std::filesystem::path& directory, std::string_view name);
std::expected<void, UlkoError> validate_recovery_sources_from_root(
    const std::filesystem::path& root, std::string_view id);

// Reads a regular file that is not a symbolic link, refusing one above `limit` bytes.
enum class ReadRefusal { not_regular, too_large };
std::expected<std::string, std::variant<std::error_code, ReadRefusal>> read_file_no_follow(
    const std::filesystem::path& path, std::uint64_t limit);

// Paths compared component by component, without empty or "." components.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base);

// ---- Recovery ----------------------------------------------------------------------------------

RecoverySessionStatus recovery_corrupt_status(std::string session_id, bool discardable = true);
// Replaces the entry of the same session in place, or appends it and sorts stably by started_at.
void upsert_recovery(UlkoSnapshot& snapshot, RecoverySessionStatus entry);
// Marks the directory, moves it to a clean-up name and removes it; a removal that does not finish
// is completed by the next start-up scan.
std::expected<void, UlkoError> remove_session_dir_from_root(const std::filesystem::path& root,
                                                            std::string_view session_id);
// The start-up scan: finishes authorised removals, then makes one entry per session directory,
// rewriting interrupted, failed and untaken sessions; sorted by started_at.
std::vector<RecoverySessionStatus> scan_recovery_sessions(const std::filesystem::path& root);

// ---- Transcripts -------------------------------------------------------------------------------

// "Meeting YYYY-MM-DD HH_MM_SS.md" in local time.
std::string transcript_filename(std::uint64_t started_at);
std::filesystem::path unique_transcript_target(const std::filesystem::path& inbox_path,
                                               const std::filesystem::path& file_name);
std::string transcript_document(std::uint64_t started_at, std::string_view text);
std::expected<void, UlkoError> validate_inbox_for_write(const SessionConfig& config);
std::expected<void, UlkoError> validate_transcript_target(const PersistedSession& session);

// ---- Runtime contract of the local service ------------------------------------------------------

// Where the local service keeps the user's data, the speech model, the vault and its inbox.
struct RuntimeConfig {
    std::uint32_t schema_version = 0;
    std::filesystem::path data_dir;
    std::filesystem::path model_dir;
    std::filesystem::path vault_path;
    std::filesystem::path inbox_path;
    std::string product_name;
    friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

// The six keys, each once, of the right type; other keys ignored. The error is the reader's text.
std::expected<RuntimeConfig, std::string> parse_runtime_config(std::string_view body);
// GET http://127.0.0.1:{port}/api/ulko/runtime-config with the token, 10 s in all, never through
// a proxy: "sidecar_unavailable" or "runtime_config".
std::expected<RuntimeConfig, UlkoError> fetch_runtime_config(const SidecarEndpoint& endpoint);
// Complete, absolute, inbox inside the vault, and a product name a session record can hold:
// "runtime_config_invalid".
std::expected<void, UlkoError> validate_runtime_config(const RuntimeConfig& config);

// The consent marker below a data folder.
std::filesystem::path consent_file_in(const std::filesystem::path& data_dir);

// ---- Speech model ------------------------------------------------------------------------------

inline constexpr std::string_view kModelFileName = "ggml-large-v3-turbo.bin";

// Where the speech model comes from and what it must be.
struct ModelSource {
    std::string url;
    std::uint64_t size = kModelTotalBytes;
    std::string sha256;  // 64 lower-case hexadecimal digits
};
// The published model; ORVEL_ULKO_MODEL_URL, ORVEL_ULKO_MODEL_SIZE and ORVEL_ULKO_MODEL_SHA256
// replace the three values.
ModelSource model_source_from_environment();

std::filesystem::path part_path(const std::filesystem::path& path);
// Whether a Content-Range value ("bytes F-L/N") names `start` as its first byte.
bool content_range_starts_at(std::string_view value, std::uint64_t start);
// 64 lower-case hexadecimal digits, or "model_hash".
std::expected<std::string, UlkoError> sha256_file(const std::filesystem::path& path);

// ---- Runtime -----------------------------------------------------------------------------------

// Commands to the capture worker, in order, one at a time.
struct CaptureCmd {
    struct Start {
        SessionConfig config;
    };
    struct Stop {
        // Set when the stream ended by itself: the recording ends failed with this error.
        std::optional<UlkoError> failure;
    };
    struct Process {
        PersistedSession session;
    };
    std::variant<Start, Stop, Process> value;
};

// What the transcription needs of a session whose files were found safe.
struct TranscriptionJob {
    std::filesystem::path model_path;
    std::filesystem::path system_track;
    std::filesystem::path microphone_track;
    std::filesystem::path mixed_wav;  // where the mix goes (replaced on every run)
    std::optional<double> system_first_pts;
    std::optional<double> microphone_first_pts;
};
// Mixes the tracks and runs the speech-to-text program: the recognised text, trimmed, or the
// failure.
using Transcriber = std::function<std::expected<std::string, UlkoError>(const TranscriptionJob&)>;

// A program that hangs would hold the worker and the writer lease, and with them every backup,
// for ever: it gets four times the recording's length, never less than a quarter of an hour.
std::chrono::milliseconds default_transcription_limit(double recording_seconds);

inline constexpr std::string_view kSpeechProgramName = "whisper-cli";

struct Inner;
class CaptureBackend;

// What the runtime takes from its surroundings; the defaults are the application's own.
struct RuntimeOptions {
    // The application's local data folder; unset: the shell's path resolver.
    std::function<std::expected<std::filesystem::path, std::string>()> local_data_dir;
    // The backup runtime's writer gate; unset or null: no runtime ("native_unavailable").
    std::function<std::shared_ptr<backup_runtime::Admission>()> admission;
    // Where the consent marker is looked for at start; unset: below the default data root.
    std::optional<std::filesystem::path> consent_file;
    // Unset: the mixer and the speech-to-text program beside the executable.
    Transcriber transcriber;
    // Where recordings come from; unset: the desktop's sound server.
    std::shared_ptr<CaptureBackend> backend;
    // How long the speech-to-text program may run for a recording of the given length in seconds;
    // unset: default_transcription_limit.
    std::function<std::chrono::milliseconds(double)> transcription_limit;
    // The speech-to-text program; unset: "whisper-cli" beside the running executable.
    std::optional<std::filesystem::path> speech_program;
    // False: no worker thread, as if it could not be started (its channel is closed).
    bool start_worker = true;
    // The speech model; unset: model_source_from_environment().
    std::optional<ModelSource> model;
    // Per download request: the connection and the whole request, body included.
    std::chrono::milliseconds download_connect_timeout{15'000};
    std::chrono::milliseconds download_timeout{1'800'000};
    // The pause between download attempts; unset: sleeping.
    std::function<void(std::chrono::milliseconds)> download_wait;
};

class CaptureRuntime {
public:
    using Options = RuntimeOptions;

    // Scans the session root, reads the consent marker and starts the worker. Never fails.
    static std::shared_ptr<CaptureRuntime> create(const shell::AppHandle& app, bool gated,
                                                  Options options = {});
    explicit CaptureRuntime(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    // The last handle closes the worker's channel; the worker then ends on its own.
    ~CaptureRuntime();
    CaptureRuntime(const CaptureRuntime&) = delete;
    CaptureRuntime& operator=(const CaptureRuntime&) = delete;

    // A copy of the status, as JSON (what the commands answer and the backup runtime reads).
    nlohmann::ordered_json snapshot() const;
    UlkoSnapshot snapshot_record() const;
    // Stores the error as the status's `error` and sends the status to every window.
    void report_error(UlkoError error);
    // Applies one change under the status lock, then sends the status to every window.
    void update(const std::function<void(UlkoSnapshot&)>& change);

    // The part of a recording's start that follows the checks of the runtime contract, the
    // consent and the model: the inbox, the writer gate, the task's state, then the command to
    // the worker with the configuration.
    std::expected<UlkoSnapshot, UlkoError> start_session(SessionConfig config);
    // The whole start: contract, status refresh, consent, model, then start_session.
    std::expected<UlkoSnapshot, UlkoError> start_orvel(const RuntimeConfig& config);
    std::expected<UlkoSnapshot, UlkoError> stop();

    // Consent and model state read from disk again; broadcasts.
    std::expected<UlkoSnapshot, UlkoError> refresh_orvel_status(const RuntimeConfig& config);
    // Starts the download on a thread of its own unless the model is ready or one runs already.
    std::expected<UlkoSnapshot, UlkoError> prepare_orvel_model(const RuntimeConfig& config);
    std::expected<UlkoSnapshot, UlkoError> accept_consent(const RuntimeConfig& config);
    void refresh_consent(const std::filesystem::path& data_dir);
    std::expected<UlkoSnapshot, UlkoError> retry_session(std::string_view session_id);
    std::expected<UlkoSnapshot, UlkoError> discard_session(std::string_view session_id);
    std::expected<UlkoSnapshot, UlkoError> complete_orvel_transcript(std::string_view session_id);

    const std::shared_ptr<Inner>& inner() const { return inner_; }

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace orvel::capture

namespace orvel {

// The Ulko commands' caller check: only the main window.
std::expected<void, UlkoError> require_main_ulko_caller(std::string_view window_label);

using UlkoOperation = std::function<std::expected<capture::UlkoSnapshot, UlkoError>(
    capture::CaptureRuntime&, const capture::RuntimeConfig&)>;
// Fetches the contract and runs the operation on the blocking pool and waits for it; any failure
// is reported to the runtime and answered as the snapshot that carries it.
capture::UlkoSnapshot ulko_blocking(std::expected<SidecarEndpoint, UlkoError> endpoint,
                                    const std::shared_ptr<capture::CaptureRuntime>& runtime,
                                    UlkoOperation operation);

// The tray's start item: fetches the contract and starts a recording on the blocking pool;
// failures go to the runtime's status.
void start_ulko_from_tray(const shell::AppHandle& app);

}  // namespace orvel
