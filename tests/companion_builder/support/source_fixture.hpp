#pragma once
// A complete package source directory with small generated images, a fixed test signing key and
// a runner for the built tool and for peer programs.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace companion_builder::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Fixed seed 0x01 .. 0x20 and its public half.
std::string test_key_hex();
std::string test_public_key_hex();
inline constexpr const char* test_key_id = "test-publisher";

// A fresh directory below the system's temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// One flat colour; the left half fully transparent when `alpha` is set. Cheap to re-encode.
Bytes flat_webp(int width, int height, bool alpha);

nlohmann::ordered_json valid_descriptor();
// Writes a complete valid source below `dir` (created if needed).
void write_source(const fs::path& dir);
void write_file(const fs::path& path, const Bytes& bytes);
void write_file(const fs::path& path, std::string_view text);
Bytes read_file(const fs::path& path);

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
struct RunOptions {
    std::optional<std::string> signing_key;  // ORVEL_COMPANION_SIGNING_KEY_HEX, unset when empty
    std::optional<fs::path> cwd;
};
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options = {});
// The orvel-companion executable of this build.
ProcessResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});

std::string usage_output();  // what a usage failure writes to standard error

}  // namespace companion_builder::testing
