// The Ulko records in their JSON forms, and the rules a stored session record must hold.
#include <cmath>
#include <limits>

#include "internal.hpp"
#include "orvel/common/strict_json.hpp"
#include "orvel/common/try.hpp"
#include "text.hpp"

namespace orvel::capture {

using ordered = nlohmann::ordered_json;

UlkoError ulko_error(std::string code, std::string message, bool retryable) {
    return UlkoError{std::move(code), std::move(message), retryable};
}

// The message is the system's own text for the error code, not one of the German messages used
// elsewhere.
UlkoError io_error(std::string code, const std::error_code& error, bool retryable) {
    return UlkoError{std::move(code), error.message(), retryable};
}

// The ordered type writes keys in the order they are assigned, here and in the functions below, so
// moving a line changes the output.
ordered to_json(const UlkoError& error) {
    ordered out = ordered::object();
    out["code"] = error.code;
    out["message"] = error.message;
    out["retryable"] = error.retryable;
    return out;
}

// Accepts two forms: the object that to_json() writes, and an array in fixed order such as
// ["capture_stop", "text", true]. The array must have exactly 3 values, while further keys in an
// object are passed over.
std::expected<UlkoError, std::string> read_ulko_error(const nlohmann::json& value) {
    if (value.is_array()) {
        if (value.size() != 3) return std::unexpected("error: expected an array of 3 values");
        if (!value[0].is_string() || !value[1].is_string() || !value[2].is_boolean())
            return std::unexpected("error: invalid type in array");
        return UlkoError{value[0].get<std::string>(), value[1].get<std::string>(),
                         value[2].get<bool>()};
    }
    if (!value.is_object()) return std::unexpected("error: expected an object");
    UlkoError error;
    // Goes through the keys in this order, so when both are missing the message names `code`.
    for (const char* key : {"code", "message"}) {
        auto found = value.find(key);
        if (found == value.end())
            return std::unexpected(std::string("error: missing field `") + key + "`");
        if (!found->is_string())
            return std::unexpected(std::string("error: invalid type for `") + key + "`");
        (std::string_view(key) == "code" ? error.code : error.message) = found->get<std::string>();
    }
    auto retryable = value.find("retryable");
    if (retryable == value.end()) return std::unexpected("error: missing field `retryable`");
    if (!retryable->is_boolean()) return std::unexpected("error: invalid type for `retryable`");
    error.retryable = retryable->get<bool>();
    return error;
}

// No default case, so that compilers can warn when a new state has no name. The return after the
// switch covers values outside the enumeration.
std::string_view to_string(ModelState state) {
    switch (state) {
        case ModelState::checking:
            return "checking";
        case ModelState::missing:
            return "missing";
        case ModelState::downloading:
            return "downloading";
        case ModelState::verifying:
            return "verifying";
        case ModelState::ready:
            return "ready";
        case ModelState::error:
            return "error";
    }
    return "error";
}

std::string_view to_string(TaskPhase phase) {
    switch (phase) {
        case TaskPhase::idle:
            return "idle";
        case TaskPhase::recording:
            return "recording";
        case TaskPhase::transcribing:
            return "transcribing";
        case TaskPhase::transcript_ready:
            return "transcript_ready";
        case TaskPhase::error:
            return "error";
    }
    return "error";
}

// These names are stored in session.json and read back through state_named(). Changing one makes
// existing records fail in parse_session() as an unknown variant.
std::string_view to_string(PersistedSessionState state) {
    switch (state) {
        case PersistedSessionState::captured:
            return "captured";
        case PersistedSessionState::processing:
            return "processing";
        case PersistedSessionState::failed:
            return "failed";
        case PersistedSessionState::transcript_ready:
            return "transcript_ready";
        case PersistedSessionState::completed:
            return "completed";
        case PersistedSessionState::discarded:
            return "discarded";
    }
    return "failed";
}

namespace {

// Searches by comparing with to_string(), so the spelling stands in one place. The list is kept by
// hand: a new state has to be added here too, or records holding it can be written but not read.
std::optional<PersistedSessionState> state_named(std::string_view name) {
    for (auto state : {PersistedSessionState::captured, PersistedSessionState::processing,
                       PersistedSessionState::failed, PersistedSessionState::transcript_ready,
                       PersistedSessionState::completed, PersistedSessionState::discarded}) {
        if (to_string(state) == name) return state;
    }
    return std::nullopt;
}

}  // namespace

// Absent values leave out their key instead of writing null. The tests ask whether a value is
// present, so a count of 0 is still written.
ordered to_json(const ModelStatus& model) {
    ordered out = ordered::object();
    out["state"] = to_string(model.state);
    if (model.downloaded_bytes) out["downloaded_bytes"] = *model.downloaded_bytes;
    if (model.total_bytes) out["total_bytes"] = *model.total_bytes;
    return out;
}

ordered to_json(const TaskStatus& task) {
    ordered out = ordered::object();
    out["phase"] = to_string(task.phase);
    if (task.started_at) out["started_at"] = *task.started_at;
    if (task.transcript_path) out["transcript_path"] = *task.transcript_path;
    return out;
}

// The keys transcript_path and error appear only when set; the others are present in each entry.
ordered to_json(const RecoverySessionStatus& entry) {
    ordered out = ordered::object();
    out["session_id"] = entry.session_id;
    out["phase"] = to_string(entry.phase);
    out["started_at"] = entry.started_at;
    if (entry.transcript_path) out["transcript_path"] = *entry.transcript_path;
    if (entry.error) out["error"] = to_json(*entry.error);
    out["retryable"] = entry.retryable;
    out["discardable"] = entry.discardable;
    return out;
}

ordered to_json(const UlkoSnapshot& snapshot) {
    ordered out = ordered::object();
    out["supported"] = snapshot.supported;
    out["consent_required"] = snapshot.consent_required;
    out["model"] = to_json(snapshot.model);
    out["task"] = to_json(snapshot.task);
    // Created as an array up front, so that a snapshot without entries gives [] and not null.
    ordered entries = ordered::array();
    for (const auto& entry : snapshot.recovery_sessions) entries.push_back(to_json(entry));
    out["recovery_sessions"] = std::move(entries);
    if (snapshot.error) out["error"] = to_json(*snapshot.error);
    return out;
}

// Counts the discardable recovery entries plus one for a task that holds a session of its own.
// With three entries, two of them discardable, and a running recording the result is 3; with an
// idle or failed task it is 2.
std::uint64_t ulko_sessions(const UlkoSnapshot& snapshot) {
    std::uint64_t count = 0;
    for (const auto& entry : snapshot.recovery_sessions) count += entry.discardable ? 1 : 0;
    const auto phase = snapshot.task.phase;
    if (phase == TaskPhase::recording || phase == TaskPhase::transcribing ||
        phase == TaskPhase::transcript_ready)
        ++count;
    return count;
}

// Maps the stored state to the phase shown for a recovery entry. Several states share a phase, so
// the stored state cannot be worked out from the result.
RecoverySessionStatus PersistedSession::status() const {
    RecoverySessionStatus entry;
    entry.session_id = session_id;
    switch (state) {
        // A session that was captured but not processed is shown as an error even when no error is
        // stored; retryable below then tells that it can be taken up again.
        case PersistedSessionState::captured:
        case PersistedSessionState::failed:
            entry.phase = TaskPhase::error;
            break;
        case PersistedSessionState::processing:
            entry.phase = TaskPhase::transcribing;
            break;
        case PersistedSessionState::transcript_ready:
            entry.phase = TaskPhase::transcript_ready;
            break;
        case PersistedSessionState::completed:
        case PersistedSessionState::discarded:
            entry.phase = TaskPhase::idle;
            break;
    }
    entry.started_at = config.started_at;
    // The record holds a transcript path in each state, so it is passed on only once the
    // transcript is ready.
    if (state == PersistedSessionState::transcript_ready)
        entry.transcript_path = transcript_path.string();
    entry.error = error;
    // A captured session without an error is retryable, and a failed one follows the flag of its
    // error. A session in processing is not, whatever error it carries.
    entry.retryable =
        (state == PersistedSessionState::captured || state == PersistedSessionState::failed) &&
        (!error || error->retryable);
    // Holds for each state, so each entry made here adds one in ulko_sessions().
    entry.discardable = true;
    return entry;
}

// ---- session.json ------------------------------------------------------------------------------

std::expected<ordered, std::string> to_json(const SessionConfig& config) {
    // File names on Linux may hold arbitrary bytes, while JSON text must be UTF-8. Checking here
    // gives a clear message about the path before dump() would throw.
    for (const auto* path : {&config.model_path, &config.inbox_path, &config.vault_path}) {
        if (!text::valid_utf8(path->native()))
            return std::unexpected(std::string(text::kInvalidUtf8Path));
    }
    ordered out = ordered::object();
    out["model_path"] = config.model_path.native();
    out["inbox_path"] = config.inbox_path.native();
    out["vault_path"] = config.vault_path.native();
    out["allow_create_inbox"] = config.allow_create_inbox;
    out["product_label"] = config.product_label;
    out["started_at"] = config.started_at;
    return out;
}

// Gives the record as one line of compact JSON, in the form parse_session() reads. It does not
// apply the rules of validate_session_descriptor(), so a record can be written that fails them
// later.
std::expected<std::string, std::string> serialise_session(const PersistedSession& session) {
    auto config = ORVEL_TRY(to_json(session.config));
    if (!text::valid_utf8(session.transcript_path.native()))
        return std::unexpected(std::string(text::kInvalidUtf8Path));
    // JSON has no NaN or infinity, so such a time is stored as null, just like an absent one, and
    // time_field() reads both back as no value.
    const auto time = [](const std::optional<double>& value) -> ordered {
        if (!value || !std::isfinite(*value)) return nullptr;
        return *value;
    };
    ordered out = ordered::object();
    out["schema_version"] = session.schema_version;
    out["session_id"] = session.session_id;
    out["state"] = to_string(session.state);
    out["config"] = std::move(config);
    out["system_first_pts"] = time(session.system_first_pts);
    out["microphone_first_pts"] = time(session.microphone_first_pts);
    out["transcript_path"] = session.transcript_path.native();
    // Unlike the status forms above, the session record keeps the key and writes null when there
    // is no error.
    out["error"] = session.error ? to_json(*session.error) : ordered(nullptr);
    // The paths were checked, but the id, the label and the error texts were not; dump() throws on
    // invalid UTF-8 in them, and this turns the exception into a returned error.
    try {
        return out.dump();
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
}

namespace {

using json = nlohmann::json;

// Has three outcomes: an error for a missing required key, a null pointer for a missing optional
// one, and otherwise a pointer into the object, valid while that object lives. A key holding JSON
// null counts as present.
std::expected<const json*, std::string> field(const json& object, const char* key, bool required) {
    auto found = object.find(key);
    if (found == object.end()) {
        if (required) return std::unexpected(std::string("missing field `") + key + "`");
        return nullptr;
    }
    return &*found;
}

std::string wrong_type(const char* key) {
    return std::string("invalid type for field `") + key + "`";
}

// Checks the type alone; an empty string passes.
std::expected<std::string, std::string> text_field(const json& object, const char* key) {
    auto value = ORVEL_TRY(field(object, key, true));
    if (!value->is_string()) return std::unexpected(wrong_type(key));
    return value->get<std::string>();
}

std::expected<std::uint64_t, std::string> unsigned_field(const json& object, const char* key,
                                                         std::uint64_t max) {
    auto value = ORVEL_TRY(field(object, key, true));
    // The parser marks non-negative whole numbers as unsigned, so 5 passes while -5, 5.0 and "5"
    // are a wrong type.
    if (!value->is_number_unsigned()) return std::unexpected(wrong_type(key));
    auto number = value->get<std::uint64_t>();
    if (number > max) return std::unexpected(std::string("number out of range for `") + key + "`");
    return number;
}

// A missing key and a null both mean no time. Whole numbers are accepted as well, so 12 is read as
// 12.0.
std::expected<std::optional<double>, std::string> time_field(const json& object, const char* key) {
    auto value = ORVEL_TRY(field(object, key, false));
    if (value == nullptr || value->is_null()) return std::optional<double>{};
    if (!value->is_number()) return std::unexpected(wrong_type(key));
    return std::optional<double>(value->get<double>());
}

// Reads the fields in a fixed order, and the first bad one decides the message. The config is
// filled only after the checks, so no half-read one is returned.
std::expected<SessionConfig, std::string> read_config(const json& object) {
    if (!object.is_object()) return std::unexpected(wrong_type("config"));
    SessionConfig config;
    auto model = ORVEL_TRY(text_field(object, "model_path"));
    auto inbox = ORVEL_TRY(text_field(object, "inbox_path"));
    auto vault = ORVEL_TRY(text_field(object, "vault_path"));
    auto allow = ORVEL_TRY(field(object, "allow_create_inbox", true));
    if (!allow->is_boolean()) return std::unexpected(wrong_type("allow_create_inbox"));
    auto label = ORVEL_TRY(text_field(object, "product_label"));
    auto started =
        ORVEL_TRY(unsigned_field(object, "started_at", std::numeric_limits<std::uint64_t>::max()));
    config.model_path = model;
    config.inbox_path = inbox;
    config.vault_path = vault;
    config.allow_create_inbox = allow->get<bool>();
    config.product_label = label;
    config.started_at = started;
    return config;
}

}  // namespace

// Turns text into a record and checks syntax, required keys and types. Whether the values make
// sense is left to validate_session_descriptor(). The schema version is read but not compared with
// a known one, and keys not asked for are passed over.
std::expected<PersistedSession, std::string> parse_session(std::string_view text_in) {
    auto parsed = orvel::json::parse_strict(text_in);
    if (!parsed) {
        const auto& failure = parsed.error();
        // Duplicate keys and trailing data get their own wording; for the remaining kinds the
        // parser's detail is passed on as it is.
        switch (failure.kind) {
            case orvel::json::StrictJsonErrorKind::DuplicateKey:
                return std::unexpected("duplicate field `" + failure.detail + "`");
            case orvel::json::StrictJsonErrorKind::TrailingData:
                return std::unexpected(std::string("trailing characters"));
            default:
                return std::unexpected(failure.detail);
        }
    }
    // The pointers that field() returns lead into this value, so parsed has to live until the
    // function ends.
    const json& object = *parsed;
    if (!object.is_object()) return std::unexpected(std::string("expected a session object"));
    PersistedSession session;
    const auto version = ORVEL_TRY(
        unsigned_field(object, "schema_version", std::numeric_limits<std::uint32_t>::max()));
    // Loses nothing, because unsigned_field() has refused anything above the 32-bit maximum:
    // 4'294'967'295 passes, 4'294'967'296 does not.
    session.schema_version = static_cast<std::uint32_t>(version);
    auto id = ORVEL_TRY(text_field(object, "session_id"));
    session.session_id = id;
    auto state_text = ORVEL_TRY(text_field(object, "state"));
    auto state = state_named(state_text);
    if (!state) return std::unexpected("unknown variant `" + state_text + "`");
    session.state = *state;
    auto config = ORVEL_TRY(field(object, "config", true));
    auto read = ORVEL_TRY(read_config(*config));
    session.config = std::move(read);
    auto system = ORVEL_TRY(time_field(object, "system_first_pts"));
    session.system_first_pts = system;
    auto microphone = ORVEL_TRY(time_field(object, "microphone_first_pts"));
    session.microphone_first_pts = microphone;
    auto transcript = ORVEL_TRY(text_field(object, "transcript_path"));
    session.transcript_path = transcript;
    auto error = ORVEL_TRY(field(object, "error", false));
    // A missing error and a null one both leave session.error empty. Anything else must be one of
    // the two forms that read_ulko_error() knows.
    if (error != nullptr && !error->is_null()) {
        auto read_error = ORVEL_TRY(read_ulko_error(*error));
        session.error = std::move(read_error);
    }
    return session;
}

namespace {

// Shared by the check on reading and by storable_first_times(), so that times kept for storing
// also pass when read back. Both limits are included, and -0.0 passes because it compares equal to
// 0.
bool plausible_time(double value) {
    return std::isfinite(value) && value >= 0.0 && value <= 1e12;
}

}  // namespace

// Gives the same error whichever rule is broken, marked as not retryable, since reading the same
// record again cannot help. It looks at the values alone and does not touch the file system.
std::expected<void, UlkoError> validate_session_descriptor(const PersistedSession& session) {
    const auto damaged = [] {
        return std::unexpected(
            ulko_error("recovery_corrupt", "Die Ulko-Sessionbeschreibung ist beschädigt.", false));
    };
    const auto& config = session.config;
    if (config.started_at < 1 || config.started_at > 253'402'300'799ULL) return damaged();
    // A label of nothing but blanks fails, as trim() leaves it empty. The upper limit goes by
    // scalar_count(), not by the number of bytes.
    if (text::trim(config.product_label).empty() || text::scalar_count(config.product_label) > 128)
        return damaged();
    for (const auto* path :
         {&config.model_path, &config.inbox_path, &config.vault_path, &session.transcript_path}) {
        if (!path->is_absolute()) return damaged();
    }
    auto parts = text::components(session.transcript_path);
    // The size is tested first, because back() needs a list that is not empty.
    if (parts.size() < 2 || !text::is_normal(parts.back())) return damaged();
    parts.pop_back();
    if (parts != text::components(config.inbox_path)) return damaged();
    // An absent time is allowed, since a track may have no first sample.
    for (const auto& time : {session.system_first_pts, session.microphone_first_pts}) {
        if (time && !plausible_time(*time)) return damaged();
    }
    // Applies only when both times are known. First times of 100.0 and 130.0 still pass; 100.0 and
    // 130.5 do not.
    if (session.system_first_pts && session.microphone_first_pts &&
        std::fabs(*session.system_first_pts - *session.microphone_first_pts) > 30.0)
        return damaged();
    return {};
}

// Brings measured times into the form that validate_session_descriptor() accepts, dropping what
// would make the whole record count as damaged. For example, NaN and 5.0 become no value and 5.0.
std::pair<std::optional<double>, std::optional<double>> storable_first_times(
    std::optional<double> system, std::optional<double> microphone) {
    const auto keep = [](std::optional<double> value) -> std::optional<double> {
        if (!value || !plausible_time(*value)) return std::nullopt;
        return *value == 0.0 ? 0.0 : *value;  // -0 is stored as 0
    };
    system = keep(system);
    microphone = keep(microphone);
    // Too far apart, both are dropped, as nothing here tells which one is wrong: 100.0 and 131.0
    // give two empty values.
    if (system && microphone && std::fabs(*system - *microphone) > 30.0) return {};
    return {system, microphone};
}

// Compares the parts that text::components() yields instead of the raw path strings, as the inbox
// rule above does.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return text::components(a) == text::components(b);
}

// Works on whole components, so /data/inbox2 does not start with /data/inbox, although its text
// does. A path starts with itself.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base) {
    const auto whole = text::components(path);
    const auto prefix = text::components(base);
    // Must come before std::equal(), which takes its length from prefix and would read past the
    // end of a shorter whole.
    if (prefix.size() > whole.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), whole.begin());
}

}  // namespace orvel::capture
