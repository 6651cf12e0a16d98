// The local service's runtime contract (request, reading, check) and the recording consent.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "internal.hpp"
#include "orvel/common/strict_json.hpp"
#include "orvel/common/try.hpp"
#include "orvel/platform/curl.hpp"
#include "text.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

// ---- Reading -----------------------------------------------------------------------------------

std::expected<RuntimeConfig, std::string> parse_runtime_config(std::string_view body) {
    // All problems in the body come back as plain text, not as an UlkoError; fetch_runtime_config
    // wraps that text in its "runtime_config" error. The reader checks presence and type only, so
    // an empty string or a relative path passes here and is refused by validate_runtime_config.
    auto parsed = orvel::json::parse_strict(body);
    if (!parsed) {
        // A duplicate key gets a fixed text; other parse failures pass on the parser's own detail.
        if (parsed.error().kind == orvel::json::StrictJsonErrorKind::DuplicateKey)
            return std::unexpected("duplicate key in runtime contract");
        return std::unexpected(parsed.error().detail);
    }
    const nlohmann::json value = std::move(*parsed);
    // find() on an array or a scalar answers end(), so without this check such a body would be
    // reported as a missing field.
    if (!value.is_object()) return std::unexpected("runtime contract is not an object");
    RuntimeConfig out;
    // An absent key and a wrong type give different messages; a null value counts as a wrong type.
    const auto text_key = [&](const char* key) -> std::expected<std::string, std::string> {
        auto it = value.find(key);
        if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
        if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`");
        return it->get<std::string>();
    };
    auto version = value.find("schema_version");
    if (version == value.end()) return std::unexpected("missing field `schema_version`");
    // The limit is checked on 64 bits before the narrowing cast: 4294967295 is accepted, while
    // 4294967296 is refused instead of wrapping to 0. Zero itself passes and is refused later by
    // validate_runtime_config.
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFF'FFFFull)
        return std::unexpected("invalid value for `schema_version`");
    out.schema_version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
    // The list order decides which field is named when several are missing or mistyped: the first
    // failure ends the read.
    for (auto [key, target] :
         {std::pair{"data_dir", &out.data_dir}, std::pair{"model_dir", &out.model_dir},
          std::pair{"vault_path", &out.vault_path}, std::pair{"inbox_path", &out.inbox_path}}) {
        auto field = ORVEL_TRY(text_key(key));
        *target = fs::path(field);
    }
    auto name = ORVEL_TRY(text_key("product_name"));
    out.product_name = std::move(name);
    return out;
}

// ---- Request -----------------------------------------------------------------------------------

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    // libcurl may deliver the body in several pieces, so each one is appended. Returning any other
    // number than the bytes received would make the transfer fail with a write error.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

UlkoError unavailable() {
    return ulko_error("sidecar_unavailable", "Der lokale Orvel-Service ist noch nicht bereit.",
                      true);
}

}  // namespace

std::expected<RuntimeConfig, UlkoError> fetch_runtime_config(const SidecarEndpoint& endpoint) {
    // Without a port or a token no request is made, and the caller gets a retryable error.
    if (endpoint.port == 0 || text::trim(endpoint.token).empty())
        return std::unexpected(unavailable());
    const auto fail = [](std::string message) {
        return std::unexpected(ulko_error("runtime_config", std::move(message), true));
    };
    // The token is copied unchanged into a header line, where a CR or LF would end the line early.
    // Reading it as unsigned char keeps bytes from 0x80 up out of the "below 0x20" test; tab is
    // allowed.
    for (unsigned char c : endpoint.token) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("invalid HTTP header value");
    }
    platform::CurlHandle easy(curl_easy_init());
    if (!easy) return fail("the HTTP client could not be created");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(endpoint.port) + "/api/ulko/runtime-config";
    std::string header = "X-Qel-Token: " + endpoint.token;
    platform::CurlHeaders headers(curl_slist_append(nullptr, header.c_str()));
    // curl_slist_append has made its own copy, so this one can be wiped before the request runs.
    std::fill(header.begin(), header.end(), '\0');
    std::string body;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // The token is for the local service only: proxy variables must not divert it.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10'000L);
    // Keeps libcurl from using signals for its timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    const CURLcode done = curl_easy_perform(e);
    // The list must keep the token until the transfer has ended. Wiping it here, ahead of the
    // result checks, covers the failure returns below as well.
    for (auto* item = headers.get(); item != nullptr; item = item->next)
        std::fill(item->data, item->data + std::strlen(item->data), '\0');
    // libcurl does not fill the error buffer for every failure; the generic text for the code
    // stands in when it is empty.
    if (done != CURLE_OK)
        return fail(*error_text != '\0' ? std::string(error_text) : curl_easy_strerror(done));
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error status still counts as CURLE_OK, so it has to be tested separately. Redirects
    // are not followed, so a 302 ends here too.
    if (status < 200 || status > 299)
        return fail("Lokaler Service antwortet mit HTTP " + status_with_reason(status) + ".");
    auto parsed = parse_runtime_config(body);
    if (!parsed) return fail("error decoding response body: " + parsed.error());
    return std::move(*parsed);
}

// ---- Check -------------------------------------------------------------------------------------

std::expected<void, UlkoError> validate_runtime_config(const RuntimeConfig& config) {
    // Not retryable, unlike the fetch errors.
    const auto invalid = [](const char* message) {
        return std::unexpected(ulko_error("runtime_config_invalid", message, false));
    };
    const auto blank = [](const std::string& value) { return text::trim(value).empty(); };
    // Any version other than 0 is accepted.
    if (config.schema_version == 0 || blank(config.data_dir.string()) ||
        blank(config.model_dir.string()) || blank(config.vault_path.string()) ||
        blank(config.inbox_path.string()) || blank(config.product_name)) {
        return invalid("Der lokale Ulko-Laufzeitvertrag ist unvollständig.");
    }
    if (!config.inbox_path.is_absolute() || !config.vault_path.is_absolute() ||
        !config.data_dir.is_absolute() || !config.model_dir.is_absolute()) {
        return invalid("Der lokale Ulko-Laufzeitvertrag enthält keinen absoluten Pfad.");
    }
    // Whole components are compared, so with the vault /home/a/vault an inbox at
    // /home/a/vault2/inbox is refused although the text begins alike.
    if (!starts_with_components(config.inbox_path, config.vault_path))
        return invalid("Der Ulko-Inbox-Pfad liegt nicht im gewählten Vault.");
    // A session record holds at most 128 characters of label; a longer name would make a
    // recording whose record can never be read back.
    if (!text::valid_utf8(config.product_name) || text::scalar_count(config.product_name) > 128)
        return invalid("Der Produktname im Ulko-Laufzeitvertrag ist zu lang.");
    return {};
}

// ---- Consent -----------------------------------------------------------------------------------

fs::path consent_file_in(const fs::path& data_dir) {
    return data_dir / "state" / "ulko-recording-consent-v1";
}

void CaptureRuntime::refresh_consent(const fs::path& data_dir) {
    std::error_code ec;
    (void)fs::status(consent_file_in(data_dir), ec);
    // Any failure to look up the marker, a missing file or a denied folder alike, means consent is
    // still required. The file's content is not read.
    const bool required = static_cast<bool>(ec);
    inner_->update([&](UlkoSnapshot& s) { s.consent_required = required; });
}

std::expected<UlkoSnapshot, UlkoError> CaptureRuntime::accept_consent(const RuntimeConfig& config) {
    Inner& inner = *inner_;
    // Declared at function level so that the lease is held until return, across all the writes
    // below.
    std::optional<backup_runtime::WriterLease> lease;
    if (inner.gated) {
        auto admitted = ORVEL_TRY(inner.admit());
        lease = std::move(admitted);
    }
    ORVEL_TRY(validate_runtime_config(config));
    std::error_code ec;
    fs::create_directories(config.data_dir, ec);
    if (ec) return std::unexpected(io_error("consent_storage", ec, true));
    const fs::path file = consent_file_in(config.data_dir);
    if (!file.has_parent_path() || file.parent_path().filename().empty())
        return std::unexpected(ulko_error("consent_storage", "Ungültiger Zustandsordner.", false));
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(io_error("consent_storage", ec, true));
    // The marker is written before the status changes, so a failed write leaves consent_required
    // as it was.
    ORVEL_TRY(atomic_write(file, "accepted\n"));
    inner.update([](UlkoSnapshot& s) {
        s.consent_required = false;
        // Clears whatever error the status carried, not only one about consent.
        s.error.reset();
    });
    return inner.copy();
}

}  // namespace orvel::capture
