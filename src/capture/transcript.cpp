// Where a transcript goes and what it says: its name in local time, a free name in the inbox, the
// Markdown document, and the checks that keep the inbox inside the vault.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <limits>

#include "internal.hpp"
#include "text.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

namespace {

// Used for the file name, the document title and the fallback stem.
constexpr std::string_view kLabel = "Meeting";

// A clock set before the epoch gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The local calendar time of `seconds`, with the offset valid at that instant; the current local
// time when the instant has no calendar date.
std::tm local_time(std::uint64_t seconds) {
    ::tzset();
    std::tm out{};
    // Checked before the cast, since a larger count would not fit std::time_t.
    if (seconds <= static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
        const auto instant = static_cast<std::time_t>(seconds);
        if (::localtime_r(&instant, &out) != nullptr) return out;
    }
    const std::time_t now = std::time(nullptr);
    ::localtime_r(&now, &out);
    return out;
}

std::string format(const std::tm& time, const char* pattern) {
    char buffer[128];
    // strftime returns 0 when the result does not fit, which would give an empty string; the
    // patterns used here stay far below 128 bytes.
    const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &time);
    return std::string(buffer, n);
}

bool taken(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;  // follows links; any failure counts as free
}

}  // namespace

std::string transcript_filename(std::uint64_t started_at) {
    // Underscores separate the time parts because a colon is not allowed in file names on every
    // system; the title inside the document uses a colon.
    return std::string(kLabel) + " " + format(local_time(started_at), "%Y-%m-%d %H_%M_%S") + ".md";
}

// Picks a name that is free at this moment but reserves nothing. If "a.md" exists, "a (2).md" is
// tried next, up to 9999. After that the current seconds serve as the number, without another
// check.
fs::path unique_transcript_target(const fs::path& inbox_path, const fs::path& file_name) {
    const fs::path first = inbox_path / file_name;
    if (!taken(first)) return first;
    std::string stem = file_name.stem().native();
    if (stem.empty() || !text::valid_utf8(stem)) stem = kLabel;
    for (int n = 2; n <= 9999; ++n) {
        fs::path candidate = inbox_path / (stem + " (" + std::to_string(n) + ").md");
        if (!taken(candidate)) return candidate;
    }
    return inbox_path / (stem + " (" + std::to_string(now_seconds()) + ").md");
}

// Label and date contain no quotation marks, so the quoted title needs no escaping. The text
// follows the front matter unchanged.
std::string transcript_document(std::uint64_t started_at, std::string_view text_in) {
    const std::tm time = local_time(started_at);
    std::string out = "---\ntitle: \"";
    out += kLabel;
    out += " " + format(time, "%Y-%m-%d %H:%M") + "\"\n";
    out += "date: " + format(time, "%Y-%m-%d") + "\n---\n\n";
    out += text_in;
    out += "\n";
    return out;
}

std::expected<void, UlkoError> validate_inbox_for_write(const SessionConfig& config) {
    std::error_code ec;
    // Creation has to come before the canonical call, which fails for a path that does not exist.
    if (config.allow_create_inbox) {
        fs::create_directories(config.inbox_path, ec);
        if (ec) return std::unexpected(io_error("inbox", ec, true));
    }
    const fs::path vault = fs::canonical(config.vault_path, ec);
    if (ec) return std::unexpected(io_error("vault", ec, true));
    const fs::path inbox = fs::canonical(config.inbox_path, ec);
    if (ec) return std::unexpected(io_error("inbox", ec, true));
    // Both paths have their links resolved by now, so an inbox that is a link leading out of the
    // vault is refused.
    if (!starts_with_components(inbox, vault)) {
        return std::unexpected(
            ulko_error("inbox_outside_vault",
                       "Der Ulko-Inbox-Pfad liegt nicht mehr im gewählten Vault.", false));
    }
    return {};
}

// The transcript must lie directly in the inbox; a subfolder of it is refused too. The inbox check
// comes first because it may still create the folder that is resolved next.
std::expected<void, UlkoError> validate_transcript_target(const PersistedSession& session) {
    if (auto inbox_ok = validate_inbox_for_write(session.config); !inbox_ok) return inbox_ok;
    std::error_code ec;
    const fs::path inbox = fs::canonical(session.config.inbox_path, ec);
    if (ec) return std::unexpected(io_error("inbox", ec, true));
    auto parts = text::components(session.transcript_path);
    // At least a parent and a name are needed, as the code below splits off the last part.
    if (parts.size() < 2) {
        return std::unexpected(
            ulko_error("inbox_outside_vault", "Ungültiges Transkriptziel.", false));
    }
    // Taken before pop_back, after which the last part would be the parent folder.
    const bool has_name = text::is_normal(parts.back());
    parts.pop_back();
    fs::path parent;
    for (const auto& part : parts) parent /= part;
    // Only the parent is resolved, because the transcript itself need not exist yet and canonical
    // would fail on it.
    const fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return std::unexpected(io_error("inbox", ec, true));
    if (!same_components(canonical_parent, inbox) || !has_name) {
        return std::unexpected(ulko_error(
            "inbox_outside_vault", "Das Transkriptziel liegt nicht in der Ulko-Inbox.", false));
    }
    return {};
}

}  // namespace orvel::capture
