#pragma once
// The built-in configuration of orvel-app: product identity, the one configured window "main",
// the front end's location, the icons and shipped programs, the package information and the
// default window icon. Materialised once at start, on a thread of its own, and read-only after.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/config/access.hpp"
#include "orvel/shell/shell.hpp"

namespace orvel::config {

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;  // without the "-"
    std::string build;        // without the "+"
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
// Strict semantic version 2.0.0 text ("1.0.1", "2.0.0-rc.1+build.5").
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Reverse-domain identifier: two or more dot-separated labels of ASCII letters, digits and "-",
// none empty and none starting with "-" or a digit-only first label.
bool valid_bundle_identifier(std::string_view text);
// Identifiers of capabilities and permissions: ASCII lower-case letters, digits, "-" and "_",
// with one optional "plugin:" prefix of the same form ("shell:event:allow-listen" has two).
bool valid_acl_identifier(std::string_view text);

struct DevServerUrl {
    std::string scheme, host;
    std::uint16_t port = 0;
    std::string path;
};
std::expected<DevServerUrl, std::string> parse_dev_server_url(std::string_view text);

// The version this build was made with (config/version.txt, shared with the front end).
std::string_view build_version();

// The texts a build writes into the configuration; tests inject bad ones.
struct BuiltinInputs {
    std::string product_name = "Orvel";
    std::string version{build_version()};
    std::string identifier = "app.orvel.orvel";
    std::string dev_server_url = "http://localhost:1420/";
    std::vector<Capability> capabilities = config::capabilities();
};

struct PackageInfo {
    std::string name;  // the product name
    SemanticVersion version;
    std::string package_name = "orvel-app";
};

struct BuiltinConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<shell::WindowConfig> windows;  // exactly "main"
    DevServerUrl dev_server;
    std::string frontend_dist = "target/orvel-release/web/dist";
    std::vector<std::string> icons;          // in order; the first is the 32x32 one
    std::vector<std::string> external_bins;  // shipped beside the program
    bool global_script_interface = true;
    bool asset_protocol = false;           // no serving of local files by path
    std::vector<Capability> capabilities;  // "orvel-main" first
};

struct Context {
    BuiltinConfig config;
    PackageInfo package;
    std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA, 4,096 bytes
    // The shell's view: identity, windows, icon and access authority. The embedded front end
    // and the development server are added by the program that embeds them.
    shell::Config shell_config() const;
};

// The window record of "main" as built in: hidden at creation, 1200 x 800, title "Orvel".
shell::WindowConfig main_window_record();
// The 32 x 32 RGBA default window icon.
std::vector<std::uint8_t> default_window_icon();

// Builds the context in the fixed order; the first value that fails its check ends it.
std::expected<Context, std::string> materialise_context(const BuiltinInputs& inputs = {});
// The same on a dedicated thread with an 8 MiB stack; the caller waits for it.
std::expected<Context, std::string> materialise_context_on_thread(const BuiltinInputs& inputs = {});

}  // namespace orvel::config
