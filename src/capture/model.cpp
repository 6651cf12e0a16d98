// The speech model: its status, the resumable download on a thread of its own, the digest and
// the move into place.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "internal.hpp"
#include "orvel/common/try.hpp"
#include "orvel/platform/curl.hpp"
#include "orvel/platform/fd.hpp"
#include "orvel/platform/sha256.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = 262'144;
constexpr std::size_t kWriteBuffer = 8192;

UlkoError download_error(std::string message) {
    return ulko_error("model_download", std::move(message), true);
}

}  // namespace

std::string status_with_reason(long status) {
    static constexpr std::pair<long, std::string_view> reasons[] = {{200, "OK"},
                                                                    {206, "Partial Content"},
                                                                    {301, "Moved Permanently"},
                                                                    {302, "Found"},
                                                                    {400, "Bad Request"},
                                                                    {401, "Unauthorized"},
                                                                    {403, "Forbidden"},
                                                                    {404, "Not Found"},
                                                                    {405, "Method Not Allowed"},
                                                                    {408, "Request Timeout"},
                                                                    {410, "Gone"},
                                                                    {416, "Range Not Satisfiable"},
                                                                    {429, "Too Many Requests"},
                                                                    {500, "Internal Server Error"},
                                                                    {502, "Bad Gateway"},
                                                                    {503, "Service Unavailable"},
                                                                    {504, "Gateway Timeout"}};
    std::string out = std::to_string(status);
    for (const auto& [code, reason] : reasons) {
        if (code == status) return out + " " + std::string(reason);
    }
    return out;
}

ModelSource model_source_from_environment() {
    // The address (at a pinned revision) and the published digest come from the installation's
    // settings: a digest nobody has checked would turn every download into a failure.
    ModelSource source{std::string(), kModelTotalBytes, std::string()};
    // An unset or empty address stays empty, and prepare_orvel_model then refuses to start a
    // download.
    if (const char* url = std::getenv("ORVEL_ULKO_MODEL_URL"); url != nullptr && *url != '\0')
        source.url = url;
    if (const char* size = std::getenv("ORVEL_ULKO_MODEL_SIZE"); size != nullptr) {
        std::uint64_t value = 0;
        const std::string_view text(size);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be a positive number that fits 64 bits. "1600 MB", "0" and "-5" all
        // leave the built-in size in place, without a report.
        if (ec == std::errc{} && end == text.data() + text.size() && value > 0) source.size = value;
    }
    if (const char* digest = std::getenv("ORVEL_ULKO_MODEL_SHA256"); digest != nullptr) {
        // Published digests come in either case; the computed one is lower case. Anything but 64
        // hexadecimal digits leaves the source unset rather than failing every download.
        std::string lower(digest);
        bool hex = lower.size() == 64;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        }
        if (hex) source.sha256 = std::move(lower);
    }
    return source;
}

// Appends to the name without a separator, so "m.bin" becomes "m.bin.part" in the same directory,
// where the later rename needs no copying.
fs::path part_path(const fs::path& path) {
    fs::path out = path;
    out += ".part";
    return out;
}

bool content_range_starts_at(std::string_view value, std::uint64_t start) {
    if (!value.starts_with("bytes ")) return false;
    value.remove_prefix(6);
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) return false;
    const auto range = value.substr(0, slash);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view first = range.substr(0, dash);
    if (first.starts_with('+')) first.remove_prefix(1);
    if (first.empty()) return false;
    std::uint64_t position = 0;
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), position);
    if (ec != std::errc{} || end != first.data() + first.size()) return false;
    return position == start;
}

std::expected<std::string, UlkoError> sha256_file(const fs::path& path) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(io_error("model_hash", {errno, std::system_category()}, true));
    const auto digest = platform::sha256_fd(fd.get());
    if (!digest)
        return std::unexpected(
            io_error("model_hash", {digest.error(), std::system_category()}, true));
    return platform::to_hex(*digest);
}

// ---- Verification ------------------------------------------------------------------------------

namespace {

// The change time is part of the identity because a program can set the modification time back,
// but not this one directly. Any failure of stat, not just a missing file, gives no identity.
std::optional<Inner::FileIdentity> identity_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Inner::FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino),
                               static_cast<std::uint64_t>(st.st_size),
                               st.st_mtim.tv_sec,
                               st.st_mtim.tv_nsec,
                               st.st_ctim.tv_sec,
                               st.st_ctim.tv_nsec};
}

// Whether the model file is the verified model; hashed once per file identity.
std::expected<bool, UlkoError> model_ready(Inner& inner, const fs::path& model_path) {
    auto before = identity_of(model_path);
    if (!before || before->size != inner.model.size) return false;
    {
        // The lock covers only the lookup, not the hashing below, so two callers may hash the same
        // file at once, which costs time but changes no result.
        std::lock_guard lock(inner.hash_mutex);
        if (inner.model_checked && inner.model_checked->first == *before)
            return inner.model_checked->second;
    }
    auto digest = ORVEL_TRY(sha256_file(model_path));
    // A mismatch is remembered as well, so a wrong file of the right size is not read again on
    // every refresh. A read error has returned above and is not remembered.
    const bool matches = digest == inner.model.sha256;
    // Kept only when nothing changed the file while it was read.
    if (auto after = identity_of(model_path); after && *after == *before) {
        std::lock_guard lock(inner.hash_mutex);
        inner.model_checked = std::pair{*before, matches};
    }
    return matches;
}

std::optional<std::uint64_t> size_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Decides where the next request may continue. With a model of 1000 bytes, no file gives 0, 400
// bytes give 400 without a check of their content, and 1000 bytes give 1000 only if the digest
// matches. A full file with another digest, or one over 1000 bytes, is deleted and gives 0. So a
// result equal to the model size stands for a verified file.
std::expected<std::uint64_t, UlkoError> usable_part_len(const Inner& inner, const fs::path& part) {
    auto size = size_of(part);
    if (!size) return 0;
    if (*size < inner.model.size) return *size;
    if (*size == inner.model.size) {
        auto digest = ORVEL_TRY(sha256_file(part));
        if (digest == inner.model.sha256) return *size;
    }
    std::error_code ec;
    fs::remove(part, ec);
    if (ec) return std::unexpected(io_error("model_download", ec, true));
    return 0;
}

// Expects a part file that usable_part_len has found complete, because nothing is checked here.
// The rename replaces an old model in one step, so no reader sees half a file. The digest is not
// entered in model_checked, so the next model_ready hashes the moved file itself.
std::expected<void, UlkoError> activate_model_part(Inner& inner, const fs::path& part,
                                                   const fs::path& model_path) {
    inner.update([](UlkoSnapshot& s) { s.model.state = ModelState::verifying; });
    std::error_code ec;
    fs::rename(part, model_path, ec);
    if (ec) return std::unexpected(io_error("model_activate", ec, true));
    const std::uint64_t total = inner.model.size;
    inner.update([&](UlkoSnapshot& s) {
        s.model = ModelStatus{ModelState::ready, total, total};
        // While a task is in its error phase, the error shown is kept for that task.
        if (s.task.phase != TaskPhase::error) s.error.reset();
    });
    return {};
}

// ---- Status ------------------------------------------------------------------------------------

std::expected<UlkoSnapshot, UlkoError> CaptureRuntime::refresh_orvel_status(
    const RuntimeConfig& config) {
    ORVEL_TRY(validate_runtime_config(config));
    refresh_consent(config.data_dir);
    Inner& inner = *inner_;
    const fs::path model_path = config.model_dir / kModelFileName;
    const auto part = size_of(part_path(model_path));
    // Not passed up with ORVEL_TRY: a file that cannot be read becomes an error state in the
    // snapshot, and the call still succeeds. It runs before update, since hashing under the
    // snapshot lock would hold up everyone else who needs the snapshot.
    auto ready = model_ready(inner, model_path);
    const std::uint64_t total = inner.model.size;
    const bool running = inner.downloading.load();
    inner.update([&](UlkoSnapshot& s) {
        s.model.downloaded_bytes = part;
        s.model.total_bytes = total;
        if (!ready) {
            s.model.state = ModelState::error;
            s.error = ready.error();
            return;
        }
        // A verified file wins even while a download runs. Otherwise a running download keeps the
        // state it set itself, and without one the state becomes missing, which also replaces the
        // error state of an earlier failed download.
        if (*ready) {
            s.model.state = ModelState::ready;
            s.model.downloaded_bytes = total;
        } else if (!running) {
            s.model.state = ModelState::missing;
        }
        if (s.task.phase != TaskPhase::error) s.error.reset();
    });
    return inner.copy();
}

// ---- Preparing ---------------------------------------------------------------------------------

std::expected<UlkoSnapshot, UlkoError> CaptureRuntime::prepare_orvel_model(
    const RuntimeConfig& config) {
    Inner& inner = *inner_;
    std::optional<backup_runtime::WriterLease> lease;
    // The place on the gate is taken before anything else and later moves into the download
    // thread; on an early return it goes with this local variable.
    if (inner.gated) {
        auto admitted = ORVEL_TRY(inner.admit());
        lease = std::move(admitted);
    }
    ORVEL_TRY(validate_runtime_config(config));
    const fs::path model_path = config.model_dir / kModelFileName;
    auto refreshed = ORVEL_TRY(refresh_orvel_status(config));
    if (refreshed.model.state == ModelState::ready) return refreshed;
    if (inner.model.url.empty() || inner.model.sha256.size() != 64) {
        // Not a download that failed: the installation names no source, and trying again
        // changes nothing.
        const UlkoError failure = ulko_error(
            "model_source", "Die Quelle des Sprachmodells ist nicht eingerichtet.", false);
        inner.update([&](UlkoSnapshot& s) {
            s.model.state = ModelState::error;
            s.error = failure;
        });
        return std::unexpected(failure);
    }
    bool expected = false;
    // Only one caller can turn the flag from false to true. A second one gets the current snapshot
    // and starts nothing. From here on, each way out has to see that the flag is cleared.
    if (!inner.downloading.compare_exchange_strong(expected, true)) return inner.copy();
    const auto part = size_of(part_path(model_path));
    const std::uint64_t total = inner.model.size;
    inner.update([&](UlkoSnapshot& s) {
        s.model = ModelStatus{ModelState::downloading, part, total};
        s.error.reset();
    });
    // The detached thread may outlive this object, so it shares ownership of Inner and takes the
    // lease with it.
    auto shared = inner_;
    auto held = std::make_shared<std::optional<backup_runtime::WriterLease>>(std::move(lease));
    try {
        std::thread([shared, model_path, held] {
            auto done = download_model(*shared, model_path);
            if (!done) {
                shared->update([&](UlkoSnapshot& s) {
                    s.model.state = ModelState::error;
                    s.error = done.error();
                });
            }
            // Cleared after a failure is published: the other way round, a new download could
            // start and have its state overwritten by this old error. The lease goes last, when
            // the thread has nothing left to write.
            shared->downloading.store(false);
            held->reset();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread will clear the flag now, and left set it would keep later calls from starting
        // a download.
        inner.downloading.store(false);
        const UlkoError failure = download_error(e.what());
        inner.update([&](UlkoSnapshot& s) {
            s.model.state = ModelState::error;
            s.error = failure;
        });
        return std::unexpected(failure);
    }
    return inner.copy();
}

// ---- Downloading -------------------------------------------------------------------------------

namespace {

// One request's writing: decided at the first byte of the body (or at its end when empty).
struct Transfer {
    Inner* inner = nullptr;
    CURL* easy = nullptr;
    fs::path part;
    std::uint64_t resume_from = 0;
    std::string content_range;
    bool has_content_range = false;
    bool decided = false;
    bool append = false;
    int fd = -1;
    // Position in the part file including the bytes still in buffer, so after a piece it can be
    // ahead of the file by up to 8191 bytes.
    std::uint64_t in_file = 0;
    std::vector<char> buffer;
    // Set whenever flush, decide or take returns false; libcurl itself only learns that the
    // callback stopped.
    std::optional<UlkoError> failure;

    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }

    bool flush() {
        std::size_t done = 0;
        while (done < buffer.size()) {
            if (injected_fault(sys::Write, part) != 0) {
                failure = download_error("write failed");
                return false;
            }
            const ssize_t wrote = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                failure = io_error("model_download", {errno, std::system_category()}, true);
                return false;
            }
            done += static_cast<std::size_t>(wrote);
        }
        buffer.clear();
        return true;
    }

    // Judges the response and opens the part file. This waits for the body because redirects are
    // over by then and the status is the final one. The file is opened last, so a refused
    // response, such as 416 or 503, leaves the bytes already on disk as they were.
    bool decide() {
        decided = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            failure =
                download_error("Download antwortet mit HTTP " + status_with_reason(status) + ".");
            return false;
        }
        // A server may ignore the range and send 200 with the whole file; append then stays false
        // and the file is emptied instead of continued. With 400 bytes on disk, a 206 from 400
        // appends, while a 200 starts again at 0.
        append = false;
        if (status == 206) {
            // A 206 without the header is refused: adding its bytes at an unknown position would
            // spoil the whole model.
            bool printable = has_content_range;
            for (unsigned char c : content_range)
                printable = printable && ((c >= 0x20 && c <= 0x7E) || c == '\t');
            if (!printable || !content_range_starts_at(content_range, resume_from)) {
                failure = download_error(
                    resume_from > 0
                        ? "Der Server hat einen ungültigen Download-Fortsetzungspunkt geliefert."
                        : "Der Server hat einen ungültigen Download-Startpunkt geliefert.");
                return false;
            }
            append = resume_from > 0;
        }
        if (injected_fault(sys::Create, part) != 0) {
            failure = download_error("could not open the part file");
            return false;
        }
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                    0666);
        if (fd < 0) {
            failure = io_error("model_download", {errno, std::system_category()}, true);
            return false;
        }
        in_file = append ? resume_from : 0;
        buffer.reserve(kWriteBuffer);
        return true;
    }

    bool take(const char* data, std::size_t size) {
        if (!decided && !decide()) return false;
        if (failure) return false;
        if (size == 0) return true;
        // A server that sends more than the model holds would fill the disk.
        if (in_file + size > inner->model.size) {
            failure =
                download_error("Der Server liefert mehr Daten als die erwartete Modellgröße.");
            return false;
        }
        std::size_t at = 0;
        while (at < size) {
            // A full buffer is flushed at once, so there is always room and n is at least 1. A
            // piece of 10000 bytes into an empty buffer writes 8192 and keeps 1808.
            const std::size_t n = std::min(size - at, kWriteBuffer - buffer.size());
            buffer.insert(buffer.end(), data + at, data + at + n);
            at += n;
            if (buffer.size() == kWriteBuffer && !flush()) return false;
        }
        in_file += size;
        const std::uint64_t now = in_file;
        inner->update([now](UlkoSnapshot& s) { s.model.downloaded_bytes = now; });
        return true;
    }

    // Called only when libcurl reports success. The file is synced before download_model verifies
    // and renames it, so the final name does not come to stand for data that a crash could still
    // lose.
    std::expected<void, UlkoError> finish() {
        if (!decided && !decide()) return std::unexpected(*failure);
        if (!flush()) return std::unexpected(*failure);
        if (injected_fault(sys::Sync, part) != 0 || ::fsync(fd) != 0)
            return std::unexpected(download_error("sync failed"));
        ::close(fd);
        fd = -1;
        return {};
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Returning a number other than the one offered makes libcurl end the transfer with a write
    // error; the real reason is in Transfer::failure.
    return t->take(data, size * count) ? size * count : 0;
}

// Called for each header line of each response, redirects included. The data has no terminating
// null, hence the explicit length. "Content-Range: bytes 400-999/1000" with its line end is kept
// as "bytes 400-999/1000".
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect): forget the previous one's headers.
        t->has_content_range = false;
        t->content_range.clear();
    }
    constexpr std::string_view name = "content-range:";
    if (line.size() >= name.size()) {
        std::string lower(line.substr(0, name.size()));
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name) {
            auto value = line.substr(name.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                      value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            t->content_range = std::string(value);
            t->has_content_range = true;
        }
    }
    return size * count;
}

std::expected<void, UlkoError> one_attempt(Inner& inner, CURL* easy, const fs::path& part,
                                           std::uint64_t from) {
    Transfer t;
    t.inner = &inner;
    t.easy = easy;
    t.part = part;
    t.resume_from = from;
    const std::string range = std::to_string(from) + "-";
    // The handle is reused between attempts, so a start at 0 must pass null to remove the range of
    // an earlier one. With 400 bytes on disk the range is "400-", everything from byte 400 on.
    curl_easy_setopt(easy, CURLOPT_RANGE, from > 0 ? range.c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    // The handle keeps pointers to t and error_text, both local. The next attempt replaces t
    // before the handle is used again; the error buffer is detached right after the request.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    const CURLcode done = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (t.failure) {
        (void)t.flush();  // what arrived before the failure is kept for the next attempt
        if (t.fd >= 0) (void)::fsync(t.fd);
        return std::unexpected(*t.failure);
    }
    // The request itself failed, for example by a timeout. Up to 8191 buffered bytes are still
    // written, so the next attempt can resume after them.
    if (done != CURLE_OK) {
        if (t.fd >= 0) {
            (void)t.flush();
            (void)::fsync(t.fd);
        }
        return std::unexpected(download_error(*error_text != '\0' ? std::string(error_text)
                                                                  : curl_easy_strerror(done)));
    }
    return t.finish();
}

}  // namespace

// Runs on the thread started by prepare_orvel_model. Up to three requests each continue from what
// is on disk; after each one the part file, not the outcome of the request, decides whether the
// model is complete.
std::expected<void, UlkoError> download_model(Inner& inner, const fs::path& model_path) {
    if (!model_path.has_parent_path() || model_path.parent_path() == model_path)
        return std::unexpected(ulko_error("model_path", "Ungültiger Modellpfad.", false));
    std::error_code ec;
    fs::create_directories(model_path.parent_path(), ec);
    if (ec) return std::unexpected(io_error("model_directory", ec, true));
    platform::CurlHandle easy(curl_easy_init());
    if (!easy) return std::unexpected(download_error("the HTTP client could not be created"));
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, inner.model.url.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Redirects may only lead to https.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(inner.options.download_connect_timeout.count()));
    // Limits each request as a whole, body included, so a slow download can hit it and be resumed
    // by the next attempt.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(inner.options.download_timeout.count()));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReadChunk));
    // libcurl may otherwise use signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);

    const fs::path part = part_path(model_path);
    const std::uint64_t total = inner.model.size;
    auto usable = ORVEL_TRY(usable_part_len(inner, part));
    // A complete part file left by an earlier run is moved into place without any request.
    if (usable == total) return activate_model_part(inner, part, model_path);
    std::optional<UlkoError> last;
    bool mismatch = false;  // the last attempt brought the whole file, with another digest
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const std::uint64_t from = usable;
        inner.update([&](UlkoSnapshot& s) {
            s.model = ModelStatus{ModelState::downloading, from, total};
            s.error.reset();
        });
        auto done = one_attempt(inner, e, part, from);
        // Has to be measured before usable_part_len, which deletes a full file with the wrong
        // digest. A full size followed by 0 usable bytes means a mismatch; 700 of 1000 bytes means
        // an incomplete file, and the next attempt starts at 700.
        const bool full = size_of(part) == total;
        usable = ORVEL_TRY(usable_part_len(inner, part));
        mismatch = full && usable == 0;
        // Asked before the error is looked at: if the connection fails after the last byte, the
        // verified file still counts.
        if (usable == total) return activate_model_part(inner, part, model_path);
        if (!done) {
            last = done.error();
            if (attempt == 3) return std::unexpected(*last);
        }
        if (attempt < 3 || done) {
            // One second after the first attempt, two after the second; download_wait, if set,
            // replaces the sleep.
            const auto pause = std::chrono::seconds(attempt);
            if (inner.options.download_wait) {
                inner.options.download_wait(pause);
            } else {
                std::this_thread::sleep_for(pause);
            }
        }
    }
    // Reached only when the third request ended without an error and still brought no verified
    // model.
    return std::unexpected(download_error(
        mismatch ? "Das heruntergeladene Sprachmodell hat nicht die erwartete Prüfsumme."
                 : "Die heruntergeladene Modellgröße ist unvollständig."));
}

}  // namespace orvel::capture
