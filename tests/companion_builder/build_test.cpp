#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "companion_builder/companion_builder.hpp"
#include "orvel/common/hex.hpp"
#include "source_fixture.hpp"

namespace companion_builder::testing {
namespace {

struct Built {
    ProcessResult result;
    fs::path package;
};

class BuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir.path() / "source";
        out_dir = dir.path() / "out";
        write_source(source);
        fs::create_directories(out_dir);
    }

    ProcessResult build(const fs::path& output, const std::string& app_version = "1.0.0") {
        return run_tool({"build", "--source", source.string(), "--output", output.string(),
                         "--app-version", app_version},
                        {.signing_key = test_key_hex()});
    }

    TempDir dir;
    fs::path source;
    fs::path out_dir;
};

std::string report_value(const std::string& report, const std::string& label) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(label + "=")) return line.substr(label.size() + 1);
    return {};
}

TEST_F(BuildTest, BuildsASourceThatTheToolThenVerifies) {
    const fs::path package = out_dir / "mira.orvel-companion";
    const auto built = build(package);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    EXPECT_EQ(built.err, "");
    const auto bytes = read_file(package);
    const std::string expected =
        "package_id=studio.tamsu.orvel.companion.3f2c9a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f\n"
        "version=1.2.3\n"
        "sha256=" + [&] {
            auto digest = sha256_file(package);
            return digest ? *digest : std::string();
        }() + "\n"
        "files=95\n"
        "themes=1\n"
        "bytes=" + std::to_string(bytes.size()) + "\n";
    EXPECT_EQ(built.out, expected);

    const auto verified = run_tool({"verify", "--package", package.string(), "--app-version", "1.0.0",
                                    "--key-id", test_key_id, "--public-key-hex", test_public_key_hex()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(verified.out, built.out);
    EXPECT_EQ(verified.err, "");
    // Only the package itself is left in the output directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
}

TEST_F(BuildTest, SameSourceTwiceGivesIdenticalPackages) {
    const auto first = build(out_dir / "a.orvel-companion");
    const auto second = build(out_dir / "b.orvel-companion");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(read_file(out_dir / "a.orvel-companion"), read_file(out_dir / "b.orvel-companion"));
    EXPECT_EQ(first.out, second.out);
}

}  // namespace
}  // namespace companion_builder::testing
