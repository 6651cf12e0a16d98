// A program the tests start beside their own executable.
//   echo ARGS...      each argument on its own stdout line, "to stderr" on stderr, exit 0
//   fail CODE TEXT    TEXT on stderr, exit CODE
//   env NAME          the value of NAME on stdout
//   sleep             sleeps until killed
//   parent            starts "sleep" beside itself through the plug-in, prints its pid, sleeps
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel/shell/plugins/child_process.hpp"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo") {
        for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
        std::fprintf(stderr, "to stderr\n");
        return 0;
    }
    if (mode == "fail" && argc > 3) {
        std::fprintf(stderr, "%s\n", argv[3]);
        return std::atoi(argv[2]);
    }
    if (mode == "env" && argc > 2) {
        const char* value = std::getenv(argv[2]);
        std::printf("%s\n", value ? value : "<unset>");
        return 0;
    }
    if (mode == "sleep") {
        for (;;) ::pause();
    }
    if (mode == "parent") {
        auto command = orvel::shell::plugins::sidecar_command("plugins_child_helper", {"sleep"});
        if (!command) return 2;
        auto child =
            orvel::shell::plugins::spawn_program(*command, [](orvel::shell::plugins::Event) {});
        if (!child) return 3;
        std::printf("%u\n", child->pid());
        std::fflush(stdout);
        for (;;) ::pause();
    }
    return 64;
}
