#pragma once
// Drives Debian's `age` through a pseudo-terminal: it reads passphrases only from a terminal.
#include <string>
#include <vector>

namespace orvel::backup::test {

struct ToolResult {
    int exit_code = -1;
    std::string transcript;  // what the tool printed on the terminal
};

// Runs `age` with `args`, answering every passphrase prompt with `passphrase`.
ToolResult run_age(const std::vector<std::string>& args, const std::string& passphrase);

}  // namespace orvel::backup::test
