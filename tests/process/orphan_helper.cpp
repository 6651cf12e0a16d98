// Spawns a long sleeper, prints its pid and dies at once without any clean-up.
#include <unistd.h>

#include <cstdio>

#include "orvel/process/process.hpp"

int main() {
    orvel::process::Command command;
    command.program = "/bin/sleep";
    command.args = {"30"};
    command.environment = orvel::process::current_environment();
    auto child = orvel::process::spawn(command, nullptr);
    if (!child) return 2;
    std::printf("%u\n", child->pid());
    std::fflush(stdout);
    _exit(0);
}
