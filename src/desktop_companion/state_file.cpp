// "desktop-companion-v1.json": where the avatar was left, plus a copy of the policy that is never
// read back. Written by one thread after a quiet period, so a drag does not write on every move.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include "orvel/common/strict_json.hpp"
#include "orvel/common/try.hpp"
#include "orvel/desktop_companion/desktop_companion.hpp"
#include "orvel/platform/files.hpp"

namespace orvel::desktop_companion {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The file holds one small record; anything larger is not ours.
constexpr std::uint64_t kStateFileLimit = 64 * 1024;

// Every failure raised in this file's parser is built here, so callers see one string with a
// common prefix.
std::unexpected<std::string> invalid(std::string_view what) {
    return std::unexpected("invalid companion state: " + std::string(what));
}

// Integer literals count as numbers too, so 1 becomes 1.0; strings, booleans and null give
// nothing.
std::optional<double> number(const json& value) {
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

// Accepts JSON integers only: 12 passes, while 12.0 is stored as a float and is refused. The
// unsigned case must come first, because is_number_integer() is true for unsigned values as well,
// and 18446744073709551615 read as int64_t would turn into -1 and pass.
std::optional<std::int32_t> whole_i32(const json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // Compared in 64 bits before narrowing, so 2147483648 is refused instead of wrapping to a
        // negative position.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        return static_cast<std::int32_t>(n);
    }
    // Parsed text gets here with negative integers, since the JSON library stores non-negative
    // ones as unsigned.
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < std::numeric_limits<std::int32_t>::min() ||
            n > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(n);
    }
    return std::nullopt;
}

// All or nothing: one missing or mistyped coordinate rejects the whole placement. Only monitorHint
// may be absent, and a null there means the same as no key. Unknown keys are ignored.
std::expected<PersistedPlacement, std::string> parse_placement(const json& value) {
    if (!value.is_object()) return invalid("placement is not an object");
    PersistedPlacement placement;
    if (auto hint = value.find("monitorHint"); hint != value.end() && !hint->is_null()) {
        if (!hint->is_string()) return invalid("monitorHint is not a string");
        placement.monitor_hint = hint->get<std::string>();
    }
    // The pointer refers into value and is null only when the key is missing. A key holding a JSON
    // null gives a real pointer and fails later as a wrong type.
    const auto required = [&](const char* key) -> const json* {
        auto it = value.find(key);
        return it == value.end() ? nullptr : &*it;
    };
    const json* ax = required("anchorXNormalized");
    const json* ay = required("anchorYNormalized");
    const json* px = required("lastPhysicalX");
    const json* py = required("lastPhysicalY");
    // Must stay ahead of the conversions below, which dereference all four pointers.
    if (!ax || !ay || !px || !py) return invalid("a placement field is missing");
    auto anchor_x = number(*ax), anchor_y = number(*ay);
    auto last_x = whole_i32(*px), last_y = whole_i32(*py);
    if (!anchor_x || !anchor_y) return invalid("an anchor is not a number");
    if (!last_x || !last_y) return invalid("a physical position is not a 32-bit integer");
    placement.anchor_x_normalized = *anchor_x;
    placement.anchor_y_normalized = *anchor_y;
    placement.last_physical_x = *last_x;
    placement.last_physical_y = *last_y;
    return placement;
}

// The keys must match the ones parse_placement looks up. An absent hint is written as null, which
// the parser reads back as absent.
ordered_json placement_json(const PersistedPlacement& placement) {
    ordered_json out = ordered_json::object();
    out["monitorHint"] = placement.monitor_hint ? ordered_json(*placement.monitor_hint) : nullptr;
    out["anchorXNormalized"] = placement.anchor_x_normalized;
    out["anchorYNormalized"] = placement.anchor_y_normalized;
    out["lastPhysicalX"] = placement.last_physical_x;
    out["lastPhysicalY"] = placement.last_physical_y;
    return out;
}

}  // namespace

// dump() throws when a string is not valid UTF-8, so a caller has to be ready for an exception;
// write_persisted_state turns it into an error string.
std::string serialise_state(const PersistedState& state) {
    ordered_json out = ordered_json::object();
    out["version"] = state.version;
    out["mode"] = mode_name(state.mode);
    out["ambientEnabled"] = state.ambient_enabled;
    out["placement"] = state.placement ? placement_json(*state.placement) : ordered_json(nullptr);
    return out.dump(2);
}

// The fields are checked in turn and the first bad one ends the parse. The version only has to fit
// in eight bits here; which version is acceptable is decided in read_placement.
std::expected<PersistedState, std::string> parse_state(std::string_view text) {
    auto parsed = orvel::json::parse_strict(text);
    if (!parsed) return invalid(parsed.error().detail);
    const json& root = *parsed;
    if (!root.is_object()) return invalid("not an object");
    PersistedState state;
    auto version = root.find("version");
    // The end test comes first so that the iterator is not dereferenced for a missing key. 256 is
    // too large, -1 is not unsigned and 1.0 is a float, so all three are refused.
    if (version == root.end() || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() > std::numeric_limits<std::uint8_t>::max())
        return invalid("version");
    state.version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
    auto mode = root.find("mode");
    if (mode == root.end() || !mode->is_string()) return invalid("mode");
    const auto mode_text = mode->get<std::string>();
    // Compared against the accepted spellings before parse_mode runs, so an unknown word becomes
    // an error here and is not left to parse_mode.
    if (mode_text != "off" && mode_text != "when_hidden" && mode_text != "always")
        return invalid("mode");
    state.mode = parse_mode(mode_text);
    auto ambient = root.find("ambientEnabled");
    if (ambient == root.end() || !ambient->is_boolean()) return invalid("ambientEnabled");
    state.ambient_enabled = ambient->get<bool>();
    // A missing placement and a null one both leave the field empty, and the state still parses.
    if (auto placement = root.find("placement"); placement != root.end() && !placement->is_null()) {
        state.placement = ORVEL_TRY(parse_placement(*placement));
    }
    return state;
}

// An unreadable file, malformed text, another version and a stored null all give the same empty
// result. The mode and ambient fields must still parse, or the placement is dropped with them.
std::optional<PersistedPlacement> read_placement(const fs::path& path) {
    // No link, only a regular file, bounded, and an open that cannot block on a FIFO.
    auto text = platform::read_file_bounded(path, kStateFileLimit);
    if (!text) return std::nullopt;
    auto state = parse_state(*text);
    // A file with version 2 can parse without error and is still ignored here.
    if (!state || state->version != 1) return std::nullopt;
    return state->placement;
}

// The whole text is built in memory before the target is touched, so a serialising failure leaves
// the existing file as it was.
std::expected<void, std::string> write_persisted_state(const fs::path& path,
                                                       const PersistedState& state) {
    const fs::path parent = path.parent_path();
    // A bare file name such as "state.json" has an empty parent and is refused rather than written
    // to the working directory.
    if (parent.empty()) return std::unexpected("Companion-State-Pfad hat kein Elternverzeichnis.");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return std::unexpected("Companion-State-Verzeichnis konnte nicht erstellt werden: " +
                               ec.message());
    std::string text;
    // This runs on the writer thread, where an exception leaving run() would terminate the
    // process.
    try {
        text = serialise_state(state);
    } catch (const std::exception& error) {
        return std::unexpected(std::string("Companion-State konnte nicht serialisiert werden: ") +
                               error.what());
    }
    // A fresh temporary made exclusively beside the file, flushed, renamed over it, and the folder
    // flushed: a crash leaves the old file or the new one, and no planted name is written through.
    if (auto written = platform::replace_file(path, text, 0600); !written)
        return std::unexpected("Companion-State konnte nicht atomar ersetzt werden: " +
                               std::generic_category().message(written.error()));
    return {};
}

// ---- writer thread ---------------------------------------------------------------------------

StateWriter::StateWriter(fs::path path, std::chrono::milliseconds quiet)
    : path_(std::move(path)), quiet_(quiet), thread_([this] { run(); }) {
    // Linux allows 15 characters plus the terminator, and this name uses exactly 15; a longer one
    // would be rejected. The thread may already be inside run() by now.
    pthread_setname_np(thread_.native_handle(), "companion-state");
}

// Blocks until the worker has finished. A record sent before this point is still written, without
// waiting out the rest of the quiet period.
StateWriter::~StateWriter() {
    {
        // The lock must be released before the join, because run() needs the mutex to see closed_
        // and return.
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Does no file work, so the caller is not held up by the disk. A record sent after closing is
// dropped silently.
void StateWriter::send(PersistedState state) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(std::move(state));
    }
    cv_.notify_all();
}

// Holds the mutex except while waiting or writing. With a quiet period of 500 ms and records at 0,
// 200 and 400 ms, a single write of the third record starts at about 900 ms. The thread starts in
// the constructor's initialiser list, so the members used here must be declared before thread_.
void StateWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate also catches a record queued before the wait began, whose notification
        // nobody received.
        cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closed, nothing pending
        // Each record is a complete state, so the newest replaces all the older ones in the queue.
        PersistedState pending = std::move(queue_.back());
        queue_.clear();
        // Each new record restarts the quiet period from its arrival.
        while (cv_.wait_for(lock, quiet_, [this] { return closed_ || !queue_.empty(); })) {
            // The wait succeeded with an empty queue, which leaves closed_ as the only cause. A
            // timeout ends the loop through its condition instead.
            if (queue_.empty()) break;  // closed: write what we hold
            pending = std::move(queue_.back());
            queue_.clear();
        }
        // Released so that send() does not block during the flush. Records arriving meanwhile stay
        // queued and are found by the next wait.
        lock.unlock();
        // A failed record is logged and not retried; the next one sent makes a new attempt.
        if (auto written = write_persisted_state(path_, pending); !written) {
            std::fprintf(stderr, "[desktop-companion] State konnte nicht gespeichert werden: %s\n",
                         written.error().c_str());
        }
        lock.lock();
    }
}

std::expected<std::unique_ptr<StateWriter>, std::string> spawn_persistence_worker(
    fs::path path, std::chrono::milliseconds quiet) {
    // Starting a std::thread throws std::system_error when the system cannot create one, and that
    // becomes an ordinary error result here.
    try {
        return std::make_unique<StateWriter>(std::move(path), quiet);
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace orvel::desktop_companion
