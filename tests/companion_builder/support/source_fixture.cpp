/*
 * Lays out the inputs of the package tests on disk and runs programs against them. write_source
 * fills a source directory from the JSON, text and picture helpers, each of its files passing
 * through write_file, which creates missing parent directories. Both key helpers start from one
 * seed, so a package signed with the private half can be checked with the public one. run_program
 * forks a child whose two output streams go to files in a TempDir, and reads those files back once
 * the child has ended.
 */
#include "source_fixture.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "orvel/common/hex.hpp"
#include "orvel/companion_builder/companion_builder.hpp"
#include "package_fixture.hpp"

namespace companion_builder::testing {
namespace pkg = companion_package::testing;

namespace {

// Two digits per byte make a text of 64 characters, beginning with 010203.
std::string seed_hex() {
    Bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    return orvel::hex_lower(seed);
}

// A file that cannot be opened gives an empty string, not an exception.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Bytes flat_webp(int width, int height, bool alpha) {
    // The cast comes first so that the product is computed in size_t, not int. At four bytes per
    // pixel, 48 x 64 takes 12288 bytes.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = 200;
            p[1] = 120;
            p[2] = 40;
            // At width 48 the columns 0 to 23 become transparent; with an odd width the middle
            // column stays opaque.
            p[3] = alpha && x < width / 2 ? 0 : 255;
        }
    std::uint8_t* output = nullptr;
    const std::size_t size =
        WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &output);
    if (size == 0) throw std::runtime_error("WebP encoding failed");
    // Copied before WebPFree, because the encoder allocated the buffer and the result must outlive
    // it.
    Bytes out(output, output + size);
    WebPFree(output);
    return out;
}

std::string test_key_hex() {
    return seed_hex();
}

std::string test_public_key_hex() {
    auto key = signing_key_from_hex(seed_hex());
    if (!key) throw std::runtime_error("test key");
    return orvel::hex_lower(key->public_key());
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the six X in place, so it needs a mutable string.
    std::string pattern = (fs::temp_directory_path() / "orvel-builder-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports file system errors without throwing, since an exception
    // leaving a destructor would end the process.
    fs::remove_all(path_, ec);
}

nlohmann::ordered_json valid_descriptor() {
    // One constant feeds both ids, so package_id and companion_id agree. Each call returns a fresh
    // value that a test may alter.
    const std::string id(pkg::test_companion_id);
    return {{"schema_version", 1},
            {"package_id", "studio.tamsu.orvel.companion." + id},
            {"companion_id", id},
            {"version", "1.2.3"},
            {"minimum_app_version", "0.6.0"},
            {"publisher", {{"name", "Test Studio"}, {"key_id", test_key_id}}},
            {"default_theme_id", "standard"},
            {"themes", {"standard"}},
            {"slot_defaults",
             {{"weekday_day", "standard"}, {"weekend_day", "standard"}, {"night", "standard"}}}};
}

void write_file(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A stream that never opened has also failed by now, so this one check covers opening and
    // writing.
    if (!out) throw std::runtime_error("write " + path.string());
}

void write_file(const fs::path& path, std::string_view text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_file(const fs::path& path) {
    const std::string text = slurp(path);
    return Bytes(text.begin(), text.end());
}

void write_source(const fs::path& dir) {
    // Encoded on the first call and kept for the whole process; later calls only write the bytes
    // out.
    static const Bytes chat = flat_webp(48, 64, true);
    static const Bytes chibi = flat_webp(768, 768, true);
    static const Bytes card = flat_webp(768, 1344, false);
    static const Bytes background = pkg::encode_jpeg(1344, 768);
    write_file(dir / "package.source.json", valid_descriptor().dump(2));
    write_file(dir / "companion/meta.json", pkg::valid_meta().dump(2));
    write_file(dir / "companion/persona/core.md", "# Mira\n\nA calm companion.\r\n");
    write_file(dir / "companion/persona/compact.md", "Calm, curious.\n");
    write_file(dir / "companion/persona/voice.md", "Speaks softly.\n");
    write_file(dir / "companion/persona/locales/de/compact.md", "Ruhig, neugierig.\n");
    write_file(dir / "companion/persona/locales/de/voice.md", "Spricht leise.\n");
    write_file(dir / "companion/persona/interests.json", pkg::valid_interests().dump());
    write_file(dir / "companion/presentation/card.webp", card);
    const fs::path theme = dir / "themes/standard";
    write_file(theme / "appearance.md", "Dark blue evening light.\n");
    write_file(theme / "theme.json", pkg::valid_theme("standard").dump(2));
    write_file(theme / "background/background.jpg", background);
    for (auto e : companion_package::expressions) {
        write_file(theme / "chat" / (std::string(e) + ".webp"), chat);
        write_file(theme / "chibi" / (std::string(e) + ".webp"), chibi);
    }
}

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
    TempDir capture;
    const fs::path out_path = capture.path() / "out";
    const fs::path err_path = capture.path() / "err";
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers refer into argv_text, so that list must be complete before they are taken and
    // must not change until the exec. The closing null ends the argument list.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Output goes to files instead of pipes, so a talkative child cannot block on a full pipe
        // while the parent waits. Failed preparation exits with 126, a failed exec with 127, both
        // through _exit, which skips the exit handlers and buffers inherited from the parent.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
        ::unsetenv("ORVEL_COMPANION_SIGNING_KEY_HEX");
        // The inherited variable has just been removed, so a key from the surrounding shell does
        // not reach the child.
        if (options.signing_key)
            ::setenv("ORVEL_COMPANION_SIGNING_KEY_HEX", options.signing_key->c_str(), 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid");
    ProcessResult result;
    // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9, gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

ProcessResult run_tool(const std::vector<std::string>& args, const RunOptions& options) {
    return run_program(ORVEL_COMPANION_TOOL, args, options);
}

std::string usage_output() {
    // Taking the text from usage_text means a change of wording needs no edit here.
    return "USAGE\n" + std::string(usage_text()) + "\n";
}

}  // namespace companion_builder::testing
