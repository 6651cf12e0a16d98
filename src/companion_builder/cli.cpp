/*
 * Maps a command line to a build or a verification and turns the outcome into output text and an
 * exit code. run() matches the arguments by count and fixed position, and the two helpers then
 * read values by index. Failures travel as a CliError, one number that covers both the package
 * verifier's errors and the tool's own.
 */
#include <array>

#include "orvel/common/try.hpp"
#include "orvel/companion_builder/companion_builder.hpp"

namespace companion_builder {
namespace {

// The order must follow the tool's own error values, since code() indexes this table by the
// distance from package_error_count.
constexpr std::array<std::string_view, 6> own_codes = {
    "USAGE", "INVALID_ARGUMENTS", "INVALID_SOURCE", "INVALID_IMAGE", "INVALID_KEY", "OUTPUT_ERROR",
};

constexpr std::string_view usage =
    "Usage:\n"
    "  orvel-companion build --source <directory> --output <package.orvel-companion> "
    "--app-version <semver>\n"
    "  orvel-companion verify --package <package.orvel-companion> --app-version <semver> "
    "--key-id <id> --public-key-hex <64-hex>\n"
    "\n"
    "build reads its 32-byte signing key from ORVEL_COMPANION_SIGNING_KEY_HEX.";

// Relies on run() having checked the count and the flags: the values sit at 2, 4 and 6.
Result<PackageReport> run_build(std::span<const std::string> args) {
    // The key comes first, so a bad version never hides a missing key.
    const auto key = ORVEL_TRY(signing_key_from_environment());
    const auto app_version = semver::parse(args[6]);
    if (!app_version) return std::unexpected(CliError::InvalidArguments);
    return build_package(args[2], args[4], *app_version, key);
}

Result<PackageReport> run_verify(std::span<const std::string> args) {
    const auto app_version = semver::parse(args[4]);
    if (!app_version) return std::unexpected(CliError::InvalidArguments);
    const auto key = ORVEL_TRY(verifying_key_from_hex(args[8]));
    return verify_existing(args[2], *app_version, args[6], key);
}

}  // namespace

std::optional<CliError> CliError::from_value(std::uint8_t value) {
    // Values below package_error_count are verifier errors, those from there up to but not
    // including count are the tool's own, and the rest give nullopt.
    if (value < companion_package::package_error_count)
        return CliError(static_cast<companion_package::PackageError>(value));
    if (value < count) return CliError(static_cast<Value>(value));
    return std::nullopt;
}

std::string_view CliError::code() const {
    if (value_ < companion_package::package_error_count)
        return companion_package::error_text(static_cast<companion_package::PackageError>(value_));
    // The first own value maps to index 0, "USAGE", and the next to "INVALID_ARGUMENTS". A value
    // past the table makes at() throw.
    return own_codes.at(value_ - companion_package::package_error_count);
}

std::string report_lines(const PackageReport& report) {
    std::string out;
    out += "package_id=" + report.package_id + "\n";
    out += "version=" + report.version + "\n";
    out += "sha256=" + report.sha256 + "\n";
    out += "files=" + std::to_string(report.files) + "\n";
    out += "themes=" + std::to_string(report.themes) + "\n";
    out += "bytes=" + std::to_string(report.bytes) + "\n";
    return out;
}

std::string_view usage_text() {
    return usage;
}

CliOutput run(std::span<const std::string> args) {
    // The default for whatever matches no branch below: an unknown command, a missing or extra
    // argument, or flags in another order.
    Result<PackageReport> result = std::unexpected(CliError::InvalidArguments);
    if (args.empty()) {
        result = std::unexpected(CliError::Usage);
    } else if (args.size() == 7 && args[0] == "build" && args[1] == "--source" &&
               args[3] == "--output" && args[5] == "--app-version") {
        result = run_build(args);
    } else if (args.size() == 9 && args[0] == "verify" && args[1] == "--package" &&
               args[3] == "--app-version" && args[5] == "--key-id" &&
               args[7] == "--public-key-hex") {
        result = run_verify(args);
    }

    CliOutput output;
    if (result) {
        output.out = report_lines(*result);
        // Reading args[0] is valid here because an empty argument list cannot produce a result.
        if (args[0] == "build") output.made = std::filesystem::path(args[4]);
        return output;
    }
    const CliError error = result.error();
    // A version that does not parse ends here too, with the full usage text and exit code 2. Other
    // failures print just their code and exit with 1.
    if (error == CliError::Usage || error == CliError::InvalidArguments) {
        output.err = "USAGE\n" + std::string(usage) + "\n";
        output.exit_code = 2;
        return output;
    }
    output.err = std::string(error.code()) + "\n";
    output.exit_code = 1;
    return output;
}

}  // namespace companion_builder
