/*
 * Checks the texts a build supplies and assembles them into the Context from which the shell's
 * configuration is derived. Small validators and parsers judge one text each, and
 * materialise_context runs them in turn and returns the first failure as an error text.
 * materialise_context_on_thread does the same work on a thread with its own stack size, passing
 * inputs and result through a job on the caller's stack. shell_config then turns a finished
 * Context into the record for the shell.
 */
#include "orvel/config/builtin.hpp"

#include <pthread.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "orvel/config/shell_access.hpp"

namespace orvel::config {
namespace {

constexpr std::size_t kConfigThreadStack = 8u * 1024u * 1024u;

bool is_alnum(char c) {
    // The cast matters: isalnum is undefined for negative values other than EOF, and a plain char
    // above 0x7f can be negative.
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// The parts are views into the text, which must outlive them. Empty parts are kept, so "a..b"
// gives three and an empty text gives one empty part; callers rely on this to refuse stray
// separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<std::uint64_t> numeric_identifier(std::string_view part) {
    // Nineteen digits are at most 9,999,999,999,999,999,999, below the 64-bit limit of about
    // 1.8e19, so the conversion cannot overflow.
    if (part.empty() || part.size() > 19) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops without an error at the first non-digit after a number, so "1a" is caught
    // only by comparing the end.
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return value;
}

bool dotted_identifiers(std::string_view text, bool numeric_without_zeros) {
    for (auto part : split(text, '.')) {
        if (part.empty()) return false;
        bool digits_only = true;
        for (char c : part) {
            if (!is_alnum(c) && c != '-') return false;
            digits_only = digits_only && std::isdigit(static_cast<unsigned char>(c));
        }
        // With the flag set, "01" is refused while "0" and "01a" pass, since the rule concerns
        // purely numeric parts. Build metadata is checked without the flag and may hold "001".
        if (numeric_without_zeros && digits_only && part.size() > 1 && part.front() == '0')
            return false;
    }
    return true;
}

}  // namespace

std::string_view build_version() {
    return ORVEL_APP_VERSION;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    const auto invalid = [&] {
        return std::unexpected("invalid semantic version `" + std::string(text) + "`");
    };
    SemanticVersion version;
    std::string_view core = text;
    // The build part is cut first because it may itself contain a dash: "1.0.0+a-b" has build
    // "a-b" and no pre-release. "2.0.0-rc.1+build.5" becomes "2.0.0-rc.1" here and "2.0.0" once
    // the dash is cut.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        version.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (!dotted_identifiers(version.build, false)) return invalid();
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (!dotted_identifiers(version.pre_release, true)) return invalid();
    }
    auto parts = split(core, '.');
    if (parts.size() != 3) return invalid();
    auto major = numeric_identifier(parts[0]);
    auto minor = numeric_identifier(parts[1]);
    auto patch = numeric_identifier(parts[2]);
    if (!major || !minor || !patch) return invalid();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

bool valid_bundle_identifier(std::string_view text) {
    if (text.empty() || text.size() > 255) return false;
    auto labels = split(text, '.');
    if (labels.size() < 2) return false;
    for (auto label : labels) {
        if (label.empty() || label.front() == '-') return false;
        for (char c : label) {
            if (!is_alnum(c) && c != '-') return false;
        }
    }
    // The loop has refused empty labels, so front() has a character to read. A leading digit in
    // the first label is refused, as in "3d.orvel"; later labels may start with one.
    return !std::isdigit(static_cast<unsigned char>(labels.front().front()));
}

bool valid_acl_identifier(std::string_view text) {
    if (text.empty() || text.size() > 116) return false;
    // The same rule holds for each part, however many there are, and a leading, trailing or
    // doubled colon fails as an empty part. A dash may not stand at either end of a part, an
    // underscore may.
    for (auto part : split(text, ':')) {
        if (part.empty() || part.front() == '-' || part.back() == '-') return false;
        for (char c : part) {
            const bool lower = c >= 'a' && c <= 'z';
            const bool digit = c >= '0' && c <= '9';
            if (!lower && !digit && c != '-' && c != '_') return false;
        }
    }
    return true;
}

std::expected<DevServerUrl, std::string> parse_dev_server_url(std::string_view text) {
    const auto invalid = [&] {
        return std::unexpected("invalid development server URL `" + std::string(text) + "`");
    };
    DevServerUrl url;
    const auto colon = text.find("://");
    // A separator at position 0 would leave the scheme empty, and the front() call below needs a
    // character.
    if (colon == std::string_view::npos || colon == 0) return invalid();
    url.scheme = std::string(text.substr(0, colon));
    for (char c : url.scheme) {
        if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return invalid();
    }
    if (!std::isalpha(static_cast<unsigned char>(url.scheme.front()))) return invalid();
    std::string_view rest = text.substr(colon + 3);
    const auto slash = rest.find('/');
    // Without a slash the count is npos and the authority is the whole rest. From
    // "localhost:1420/" it takes "localhost:1420", which the port step splits into host
    // "localhost" and port 1420.
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.empty()) return invalid();
    // The last colon introduces the port; an earlier one stays in the host and is refused by the
    // character check. Without a port the field keeps 0, not the scheme's usual port.
    if (auto port_at = authority.rfind(':'); port_at != std::string_view::npos) {
        auto port_text = authority.substr(port_at + 1);
        unsigned value = 0;
        auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // "80x" converts to 80 but leaves the end short of the text, so it is refused; 65535
        // passes and 65536 does not.
        if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() ||
            value > 65535)
            return invalid();
        url.port = static_cast<std::uint16_t>(value);
        authority = authority.substr(0, port_at);
    }
    if (authority.empty()) return invalid();
    for (char c : authority) {
        if (!is_alnum(c) && c != '-' && c != '.') return invalid();
    }
    url.host = std::string(authority);
    for (char c : url.path) {
        // The cast lets bytes from 0x80 up pass; as negative chars they would compare below 0x20
        // and be refused.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return invalid();
    }
    return url;
}

shell::WindowConfig main_window_record() {
    shell::WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = "Orvel";
    window.inner_size = {1200, 800};
    window.position = std::nullopt;
    window.create_at_start = true;
    window.visible = false;
    window.focused = true;
    window.focusable = true;
    window.resizable = window.maximizable = window.minimizable = window.closable = true;
    window.decorations = true;
    window.transparent = false;
    // The front end's default dark theme, shown until the page paints its own.
    window.background = 0x0a0e1a;
    window.shadow = true;
    window.always_on_top = false;
    window.all_workspaces = false;
    window.skip_taskbar = false;
    return window;
}

std::expected<Context, std::string> materialise_context(const BuiltinInputs& inputs) {
    Context context;
    BuiltinConfig& config = context.config;

    config.product_name = inputs.product_name;
    // Kept as text although it is parsed only further down. A bad version still yields no context,
    // because a failure returns just the error and drops the partly filled one.
    config.version = inputs.version;
    if (!valid_bundle_identifier(inputs.identifier))
        return std::unexpected("invalid identifier `" + inputs.identifier + "`");
    config.identifier = inputs.identifier;

    config.windows.push_back(main_window_record());

    for (const auto& capability : inputs.capabilities) {
        if (!valid_acl_identifier(capability.identifier))
            return std::unexpected("invalid capability identifier `" + capability.identifier + "`");
        for (const auto& permission : capability.permissions) {
            if (!valid_acl_identifier(permission.identifier)) {
                return std::unexpected("invalid permission identifier `" + permission.identifier +
                                       "` in capability `" + capability.identifier + "`");
            }
        }
    }
    config.capabilities = inputs.capabilities;

    auto dev = parse_dev_server_url(inputs.dev_server_url);
    if (!dev) return std::unexpected(dev.error());
    config.dev_server = *dev;

    config.icons = {"icons/orvel/32x32.png", "icons/orvel/128x128.png",
                    "icons/orvel/128x128@2x.png", "icons/orvel/icon.icns"};
    config.external_bins = {"binaries/whisper-cli", "binaries/llama-server"};

    auto version = parse_semantic_version(inputs.version);
    if (!version) return std::unexpected(version.error());
    context.package = PackageInfo{inputs.product_name, *version, "orvel-app"};

    // The permission manifests and the access table are resolved from the capabilities above.
    if (auto resolved = resolve_access(config.capabilities, permission_manifests()); !resolved)
        return std::unexpected("the access table cannot be resolved: " + resolved.error());

    // The resolved table lived only inside the if statement above: resolving serves as a check
    // here, and the context keeps no table.
    context.default_window_icon = default_window_icon();
    return context;
}

shell::Config Context::shell_config() const {
    shell::Config shell;
    shell.product_name = package.name;
    shell.version = config.version;
    shell.identifier = config.identifier;
    shell.windows = config.windows;
    // This authority holds a copy of the built-in table, not one resolved from this context's
    // capabilities.
    shell.authority = shell_access_authority();
    shell.single_instance = true;
    shell.default_icon_rgba = default_window_icon;
    return shell;
}

std::expected<Context, std::string> materialise_context_on_thread(const BuiltinInputs& inputs) {
    struct Job {
        const BuiltinInputs* inputs;
        // Stays empty until the thread writes it, which tells a missing result from a failed one.
        std::optional<std::expected<Context, std::string>> result;
    } job{&inputs, std::nullopt};

    pthread_attr_t attributes;
    if (int rc = pthread_attr_init(&attributes); rc != 0)
        return std::unexpected(std::string("the configuration thread cannot be created: ") +
                               std::strerror(rc));
    // Declared only after the attributes are initialised, so they are destroyed exactly once on
    // each later return, including the early ones.
    struct AttributesGuard {
        pthread_attr_t* attributes;
        ~AttributesGuard() { pthread_attr_destroy(attributes); }
    } guard{&attributes};
    if (int rc = pthread_attr_setstacksize(&attributes, kConfigThreadStack); rc != 0)
        return std::unexpected(std::string("the configuration thread cannot be created: ") +
                               std::strerror(rc));
    pthread_t thread;
    // The unary plus turns the captureless lambda into the plain function pointer pthread_create
    // takes; the job therefore travels through the void pointer.
    auto body = +[](void* raw) -> void* {
        auto* work = static_cast<Job*>(raw);
        // Linux limits a thread name to 15 characters; this one has 12.
        pthread_setname_np(pthread_self(), "orvel-config");
        work->result = materialise_context(*work->inputs);
        return nullptr;
    };
    if (int rc = pthread_create(&thread, &attributes, body, &job); rc != 0)
        return std::unexpected(std::string("the configuration thread cannot be created: ") +
                               std::strerror(rc));
    // The job and the inputs are borrowed by the thread, so this function must not return before
    // the join. The join also makes the written result visible here.
    pthread_join(thread, nullptr);
    if (!job.result) return std::unexpected("the configuration thread ended without a result");
    return std::move(*job.result);
}

}  // namespace orvel::config
