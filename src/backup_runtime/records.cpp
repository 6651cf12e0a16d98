// The three records, their JSON forms and the two private files, identifiers and times.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "internal.hpp"
#include "orvel/common/hex.hpp"
#include "orvel/common/try.hpp"

namespace orvel::backup_runtime {
namespace {

// The position of a name is the numeric value of its Phase: phase_text indexes this table with the
// enum value and parse_phase casts the index back. A phase added, removed or moved in the enum
// needs the same change here, or stored records would read back as a different phase. A size
// larger than the list would leave empty names at the end, and parse_phase would then accept empty
// text.
constexpr std::array<std::string_view, 15> kPhases = {
    "inventory", "waiting",     "snapshot", "restarting", "encrypting",
    "verifying", "publishing",  "prepared", "applying",   "recovery_halt",
    "resuming",  "rolled_back", "complete", "cancelled",  "failed",
};

// A missing value is written as an explicit null instead of leaving the key out; nullable_text
// reads both forms as none.
Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The digest becomes an array of numbers, one per byte, not a hexadecimal string. digest_of is the
// inverse and must change together with it.
Json digest_json(const backup::Digest& digest) {
    Json out = Json::array();
    for (const auto byte : digest) out.push_back(byte);
    return out;
}

// Takes exactly 32 integers from 0 to 255. The range is tested before the cast because the cast
// would wrap: 256 would silently become 0. A negative number or a float such as 1.0 already fails
// in unsigned_of.
std::optional<backup::Digest> digest_of(const Json& value) {
    if (!value.is_array() || value.size() != 32) return std::nullopt;
    backup::Digest out{};
    for (std::size_t i = 0; i < 32; ++i) {
        const auto byte = detail::unsigned_of(value[i]);
        if (!byte || *byte > 255) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*byte);
    }
    return out;
}

// Three members in total and three known names present together mean that exactly these keys
// exist, so an unknown key is refused without a loop over the names.
std::optional<backup::Binding> binding_of(const Json& value) {
    if (!value.is_object() || value.size() != 3) return std::nullopt;
    if (!value.contains("generation") || !value.contains("archive_digest") ||
        !value.contains("prepared_digest")) {
        return std::nullopt;
    }
    // Indexing a const JSON object with a missing key is undefined, so these lookups depend on the
    // contains checks above.
    const auto generation = detail::unsigned_of(value["generation"]);
    const auto archive = digest_of(value["archive_digest"]);
    const auto prepared = digest_of(value["prepared_digest"]);
    if (!generation || !archive || !prepared) return std::nullopt;
    return backup::Binding{*generation, *archive, *prepared};
}

// Absent or null -> none; text -> it; anything else -> failure.
std::optional<std::optional<std::string>> nullable_text(const Json& record, std::string_view key) {
    const auto found = record.find(key);
    // The inner optional has to be spelled out. A bare empty return would make the outer optional
    // empty, which callers take as a wrong type and not as "no text".
    if (found == record.end() || found->is_null()) return std::optional<std::string>{};
    if (!found->is_string()) return std::nullopt;
    return std::optional<std::string>{found->get<std::string>()};
}

// Absent and null become the same null, and a value of whatever type passes unchanged. A caller
// that needs a certain shape has to test it afterwards, as Status::from_json does for
// last_successful_backup.
Json nullable_any(const Json& record, std::string_view key) {
    const auto found = record.find(key);
    if (found == record.end()) return nullptr;
    return *found;
}

// Reads two ASCII digits at `at` and accepts them only within low and high, both included: "07"
// with 1 and 12 gives 7, "13" fails. `out` may be null when only the check matters, and it is left
// untouched on failure.
bool two_digits(std::string_view text, std::size_t at, int low, int high, int* out) {
    if (at + 2 > text.size()) return false;
    const char a = text[at];
    const char b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    const int value = (a - '0') * 10 + (b - '0');
    if (value < low || value > high) return false;
    if (out) *out = value;
    return true;
}

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not, because a century counts only
// when 400 divides it.
bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

namespace detail {

std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A JSON number built from a signed C++ integer is stored as signed even when it is not
    // negative, so testing for unsigned alone would refuse a valid 5. Here 5 passes, while -1 and
    // 5.0 fall through to none.
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_of(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // The same two steps as the overload above, for the JSON type the records use; a change to one
    // belongs in both.
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

Result<Json> parse_record(std::string_view text) {
    auto parsed = json::parse_strict_ordered(text);
    if (!parsed) return std::unexpected(std::string("invalid_json"));
    return std::move(*parsed);
}

}  // namespace detail

// Every value other than Backup is written as "restore", so a third kind would need its own case
// here and in parse_kind.
std::string_view kind_text(Kind kind) {
    return kind == Kind::Backup ? "backup" : "restore";
}

std::optional<Kind> parse_kind(std::string_view text) {
    if (text == "backup") return Kind::Backup;
    if (text == "restore") return Kind::Restore;
    return std::nullopt;
}

std::string_view phase_text(Phase phase) {
    const auto index = static_cast<std::size_t>(phase);
    // A value outside the table is shown as "failed" instead of reading past the end of the array.
    return index < kPhases.size() ? kPhases[index] : "failed";
}

// The match is exact and case-sensitive. An unknown name gives none, which Status::from_json turns
// into "invalid_status" rather than into some default phase.
std::optional<Phase> parse_phase(std::string_view text) {
    for (std::size_t i = 0; i < kPhases.size(); ++i) {
        if (kPhases[i] == text) return static_cast<Phase>(i);
    }
    return std::nullopt;
}

// ---- Status -------------------------------------------------------------------------------------

Json Status::to_json() const {
    // Every member is written each time, with null for what is unset, so a reader sees the same
    // set of keys in every phase.
    Json out = Json::object();
    out["operation_id"] = operation_id;
    out["kind"] = kind_text(kind);
    out["phase"] = phase_text(phase);
    out["generation"] = generation;
    out["completed_files"] = completed_files;
    out["completed_bytes"] = completed_bytes;
    out["error_code"] = optional_text(error_code);
    out["cipher_digest"] = optional_text(cipher_digest);
    out["preview"] = preview;
    out["result"] = result;
    out["last_successful_backup"] = last_successful_backup;
    return out;
}

// Six members are required and the remaining five may be absent, which reads as null. Unknown keys
// are ignored here, unlike in Durable::from_json, which refuses them at its own level.
Result<Status> Status::from_json(const Json& value) {
    const auto invalid = [] { return std::unexpected(std::string("invalid_status")); };
    if (!value.is_object()) return invalid();
    for (const auto* key :
         {"operation_id", "kind", "phase", "generation", "completed_files", "completed_bytes"}) {
        if (!value.contains(key)) return invalid();
    }
    Status out;
    // The types are tested before the values are taken, because get throws on a mismatch and this
    // function reports failure only through its Result.
    if (!value["operation_id"].is_string() || !value["kind"].is_string() ||
        !value["phase"].is_string()) {
        return invalid();
    }
    out.operation_id = value["operation_id"].get<std::string>();
    const auto kind = parse_kind(value["kind"].get<std::string>());
    const auto phase = parse_phase(value["phase"].get<std::string>());
    const auto generation = detail::unsigned_of(value["generation"]);
    const auto files = detail::unsigned_of(value["completed_files"]);
    const auto bytes = detail::unsigned_of(value["completed_bytes"]);
    if (!kind || !phase || !generation || !files || !bytes) return invalid();
    out.kind = *kind;
    out.phase = *phase;
    out.generation = *generation;
    out.completed_files = *files;
    out.completed_bytes = *bytes;
    const auto error_code = nullable_text(value, "error_code");
    const auto cipher_digest = nullable_text(value, "cipher_digest");
    // These test the outer optionals: null or absent text is fine and stays empty, but a number or
    // an object in either place makes the whole status invalid.
    if (!error_code || !cipher_digest) return invalid();
    out.error_code = *error_code;
    out.cipher_digest = *cipher_digest;
    out.preview = nullable_any(value, "preview");
    out.result = nullable_any(value, "result");
    out.last_successful_backup = nullable_any(value, "last_successful_backup");
    // preview and result may hold whatever JSON was stored, but this member must be null or an
    // object.
    if (!out.last_successful_backup.is_null() && !out.last_successful_backup.is_object())
        return invalid();
    return out;
}

// ---- Durable ------------------------------------------------------------------------------------

Json Durable::to_json() const {
    Json out = Json::object();
    out["status"] = status.to_json();
    // A record without a binding carries an explicit null, and from_json reads that null back as
    // no binding.
    if (binding) {
        Json bound = Json::object();
        bound["generation"] = binding->generation;
        bound["archive_digest"] = digest_json(binding->archive_digest);
        bound["prepared_digest"] = digest_json(binding->prepared_digest);
        out["binding"] = std::move(bound);
    } else {
        out["binding"] = nullptr;
    }
    out["resume_at"] = optional_text(resume_at);
    out["resume_receipt"] = resume_receipt;
    out["schema"] = schema;
    out["restored_paths"] = restored_paths;
    out["original_restored_paths"] = original_restored_paths;
    out["original_memory"] = original_memory;
    return out;
}

// Stricter than the status inside it: a key outside the eight is refused and five must be present.
// Only binding, resume_at and resume_receipt may be missing. Every failure gives the one code
// "recovery_state_invalid".
Result<Durable> Durable::from_json(const Json& value) {
    const auto invalid = [] { return std::unexpected(std::string("recovery_state_invalid")); };
    if (!value.is_object()) return invalid();
    static constexpr std::array<std::string_view, 8> kKeys = {"status",
                                                              "binding",
                                                              "resume_at",
                                                              "resume_receipt",
                                                              "schema",
                                                              "restored_paths",
                                                              "original_restored_paths",
                                                              "original_memory"};
    // Unknown keys are looked for before anything is read, so a record with a member this code
    // does not understand is rejected whole instead of losing that member at the next write.
    for (const auto& [key, unused] : value.items()) {
        (void)unused;
        if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return invalid();
    }
    for (const auto* key :
         {"status", "schema", "restored_paths", "original_restored_paths", "original_memory"}) {
        if (!value.contains(key)) return invalid();
    }
    Durable out;
    auto status = Status::from_json(value["status"]);
    // The nested "invalid_status" is replaced by this function's own code, so callers have a
    // single error to handle for the record.
    if (!status) return invalid();
    out.status = std::move(*status);
    // Absent and null both mean no binding. One that is present but malformed fails the whole
    // record; reading it as none would hide the damage.
    if (value.contains("binding") && !value["binding"].is_null()) {
        auto binding = binding_of(value["binding"]);
        if (!binding) return invalid();
        out.binding = *binding;
    }
    const auto resume_at = nullable_text(value, "resume_at");
    if (!resume_at) return invalid();
    out.resume_at = *resume_at;
    out.resume_receipt = nullable_any(value, "resume_receipt");
    // Only the type is checked here: a non-negative integer is kept as read, and its value is not
    // compared with anything.
    const auto schema = detail::unsigned_of(value["schema"]);
    if (!schema) return invalid();
    out.schema = *schema;
    if (!value["restored_paths"].is_boolean() || !value["original_restored_paths"].is_boolean() ||
        !value["original_memory"].is_string()) {
        return invalid();
    }
    out.restored_paths = value["restored_paths"].get<bool>();
    out.original_restored_paths = value["original_restored_paths"].get<bool>();
    out.original_memory = value["original_memory"].get<std::string>();
    return out;
}

// ---- LastSuccess --------------------------------------------------------------------------------

Json LastSuccess::to_json() const {
    // This is the stored form and includes path. from_json expects exactly these six members, so a
    // new field has to be added in both places and to the count there.
    Json out = Json::object();
    out["operation_id"] = operation_id;
    out["cipher_digest"] = cipher_digest;
    out["completed_at"] = completed_at;
    out["completed_files"] = completed_files;
    out["completed_bytes"] = completed_bytes;
    out["path"] = path;
    return out;
}

// The same record without path. It cannot be read back: with five members instead of six,
// from_json answers "backup_receipt_invalid".
Json LastSuccess::public_form() const {
    Json out = Json::object();
    out["cipher_digest"] = cipher_digest;
    out["completed_at"] = completed_at;
    out["completed_bytes"] = completed_bytes;
    out["completed_files"] = completed_files;
    out["operation_id"] = operation_id;
    return out;
}

Result<LastSuccess> LastSuccess::from_json(const Json& value) {
    const auto invalid = [] { return std::unexpected(std::string("backup_receipt_invalid")); };
    // Six members in total plus the six names below leave no room for an unknown key.
    if (!value.is_object() || value.size() != 6) return invalid();
    for (const auto* key : {"operation_id", "cipher_digest", "completed_at", "completed_files",
                            "completed_bytes", "path"}) {
        if (!value.contains(key)) return invalid();
    }
    if (!value["operation_id"].is_string() || !value["cipher_digest"].is_string() ||
        !value["completed_at"].is_string() || !value["path"].is_string()) {
        return invalid();
    }
    const auto files = detail::unsigned_of(value["completed_files"]);
    const auto bytes = detail::unsigned_of(value["completed_bytes"]);
    if (!files || !bytes) return invalid();
    // The values are assigned by position, so their order must follow the member order of
    // LastSuccess. Several are strings, and swapping two of them would still compile.
    return LastSuccess{value["operation_id"].get<std::string>(),
                       value["cipher_digest"].get<std::string>(),
                       value["completed_at"].get<std::string>(),
                       *files,
                       *bytes,
                       value["path"].get<std::string>()};
}

// ---- helpers ------------------------------------------------------------------------------------

Result<std::string> operation_id() {
    // Makes a random version 4 UUID from 16 bytes of the system's random source. The close-on-exec
    // flag keeps the descriptor out of programs started meanwhile by another thread.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(kNativeUnavailable));
    backup::UniqueFd owned(fd);
    std::array<std::uint8_t, 16> bytes{};
    std::size_t done = 0;
    // A read may return fewer bytes than asked, so the loop continues at `done` until all 16 are
    // there. An interrupted read is repeated; end of file or another error gives up, so an
    // identifier is never built from partly zero bytes.
    while (done < bytes.size()) {
        const ssize_t n = ::read(owned.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(std::string(kNativeUnavailable));
        done += static_cast<std::size_t>(n);
    }
    // The upper half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
    // variant, binary 10. For example 0xAB turns into 0x4B and 0xFF into 0xBF; the other 122 bits
    // stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    const std::string h = hex_lower(bytes);
    // The 32 hexadecimal digits are cut into groups of 8, 4, 4, 4 and 12, which gives 36
    // characters with the hyphens.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20, 12);
}

std::string storage_text(backup::Error error) {
    return std::string(backup::error_text(error));
}

// Writes a time in UTC with a fraction only when there is one: 1.5 seconds after the epoch gives
// "1970-01-01T00:00:01.500+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs).count();
    // duration_cast rounds toward zero, so a time before 1970 leaves a negative remainder. A
    // quarter of a second before the epoch gives 0 seconds and -250,000,000 ns; the correction
    // makes it -1 second and 750,000,000 ns, printed as 23:59:59.750 on the last day of 1969.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char base[64];
    std::snprintf(base, sizeof base, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = base;
    if (nanos != 0) {
        char fraction[16];
        // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 ns gives ".500",
        // 250,000 ns gives ".000250" and 1,500 ns gives ".000001500". The leading zeros matter,
        // since without them 250 microseconds would read as a quarter of a second.
        if (nanos % 1'000'000 == 0) {
            std::snprintf(fraction, sizeof fraction, ".%03lld",
                          static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            std::snprintf(fraction, sizeof fraction, ".%06lld",
                          static_cast<long long>(nanos / 1'000));
        } else {
            std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        }
        out += fraction;
    }
    out += "+00:00";
    return out;
}

// The first 19 characters have fixed positions and are checked by index; only the fraction and the
// offset vary in length. The shortest valid text is those 19 plus "Z", so the size test of 20 also
// keeps the fixed indexes in range.
bool valid_rfc3339(std::string_view text) {
    // date "T" time [fraction] ("Z" | ("+"|"-") hh ":" mm); "t" and "z" are allowed too.
    if (text.size() < 20) return false;
    int year = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        year = year * 10 + (text[i] - '0');
    }
    int month = 0;
    int day = 0;
    // two_digits guarantees a month from 1 to 12 before it is used as an index into kDays below.
    if (text[4] != '-' || !two_digits(text, 5, 1, 12, &month) || text[7] != '-' ||
        !two_digits(text, 8, 1, 31, &day)) {
        return false;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gains a day in leap years, so 2024-02-29 passes and 2023-02-29 is refused.
    const int max_day = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (day > max_day) return false;
    // A space between date and time is accepted as well.
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;
    // Seconds run to 60 so that a leap second is accepted; it is not tied to a particular minute
    // or date.
    if (!two_digits(text, 11, 0, 23, nullptr) || text[13] != ':' ||
        !two_digits(text, 14, 0, 59, nullptr) || text[16] != ':' ||
        !two_digits(text, 17, 0, 60, nullptr)) {
        return false;
    }
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // A fraction may have any number of digits but needs at least one, so "12:00:00.Z" is
        // refused.
        if (at == start) return false;
    }
    // Text that ends after the fraction has no offset and is refused; the test also protects the
    // index on the next line.
    if (at >= text.size()) return false;
    if (text[at] == 'Z' || text[at] == 'z') return at + 1 == text.size();
    if (text[at] != '+' && text[at] != '-') return false;
    // A numeric offset takes exactly six characters, as in "+05:30". The length is compared first,
    // so the colon is never read past the end and nothing may follow the offset.
    return at + 6 == text.size() && two_digits(text, at + 1, 0, 23, nullptr) &&
           text[at + 3] == ':' && two_digits(text, at + 4, 0, 59, nullptr);
}

// Accepts 32 bytes as 64 digits in lower case only. Each digest thus has one accepted spelling,
// and two accepted texts can be compared directly.
bool lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

namespace {

// The record is turned into text completely before any file is touched, so a record that cannot be
// serialised leaves the stored one as it was.
Result<void> write_record(const std::string& path, const Json& record) {
    std::string text;
    try {
        text = record.dump();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(std::string("native_io_failed"));  // not valid UTF-8
    }
    // A fresh identifier in the temporary name keeps two writes from choosing the same one. If no
    // random bytes can be had, nothing is written and that error is returned.
    const auto id = ORVEL_TRY(operation_id());
    const std::string temporary = "lifecycle-" + id + ".pending";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // The byte view points into `text`, which must stay alive and unchanged until this call
    // returns.
    if (auto written = backup::write_private_state(path, temporary, {bytes, text.size()});
        !written) {
        return std::unexpected(storage_text(written.error()));
    }
    return {};
}

}  // namespace

// Both overloads share write_record, so the two record types differ only in their JSON form and
// the path given.
Result<void> private_json(const std::string& path, const Durable& record) {
    return write_record(path, record.to_json());
}

Result<void> private_json(const std::string& path, const LastSuccess& record) {
    return write_record(path, record.to_json());
}

// Reads no more than STATE_FILE_LIMIT allows and returns the text unparsed; detail::parse_record
// and the matching from_json are the steps that turn it into a record.
Result<std::string> read_private(const std::string& path) {
    auto bytes = backup::read_private_bounded(path, backup::STATE_FILE_LIMIT);
    if (!bytes) return std::unexpected(storage_text(bytes.error()));
    return std::string(bytes->begin(), bytes->end());
}

Result<std::uint64_t> available_space(const std::string& path) {
    // A path that is not absolute has its own code, "invalid_root"; a failure of the query itself
    // becomes "native_io_failed", whatever its cause.
    if (!backup::absolute(path)) return std::unexpected(std::string("invalid_root"));
    auto space = backup::available_space(path);
    if (!space) return std::unexpected(std::string("native_io_failed"));
    return *space;
}

}  // namespace orvel::backup_runtime
