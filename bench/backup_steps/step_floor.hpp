#pragma once
// The floor of each step of a backup or a restore: each native step beside the command-line tool
// that does the same work on the same bytes, timed in the same run with the two in turn (the order
// swapped every round), printed as medians with their ratio; and the stand-in worker's runs timed
// apart, by a program put where the application looks for the service's, which runs the stand-in's
// and notes how long each worker run took.
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvel::bench {

using StepClock = std::chrono::steady_clock;

inline double seconds_since(StepClock::time_point start) {
    return std::chrono::duration<double>(StepClock::now() - start).count();
}

inline double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// `sh -c command` on a terminal of its own, answering every passphrase prompt with `passphrase`;
// its exit status (-1 when it could not run or did not exit).
inline int run_tool(const std::string& command, const std::string& passphrase) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return -1;
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string transcript;
    std::size_t answered = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buf[1024];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        transcript.append(buf, static_cast<std::size_t>(n));
        std::size_t prompts = 0;
        for (std::size_t at = 0; (at = transcript.find("assphrase", at)) != std::string::npos; ++at)
            ++prompts;
        for (; answered < prompts; ++answered) {
            const std::string line = passphrase + "\n";
            if (::write(master, line.data(), line.size()) < 0) break;
        }
    }
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "`%s` failed:\n%s\n", command.c_str(), transcript.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// The tools. A copy made durable and hashed: `sync FILE` flushes that one file, as our copies do
// (`sync -f` would flush the whole file system, other programs' writes too), and the hash is a
// pass of its own after it, where ours is taken while copying.
inline std::string copy_flush_hash(const std::string& from, const std::string& to) {
    return "cp " + quoted(from) + " " + quoted(to) + " && sync " + quoted(to) +
           " && openssl dgst -sha256 " + quoted(to) + " >/dev/null";
}
inline std::string hash_pass(const std::string& path) {
    return "openssl dgst -sha256 " + quoted(path) + " >/dev/null";
}
inline constexpr const char* kCopyTool = "cp, sync FILE, openssl dgst -sha256";

// Each native step beside its tool, round by round.
class StepTable {
public:
    struct Row {
        std::string tool;
        std::vector<double> ours;
        std::vector<double> tools;
    };

    // Runs `ours` and `tool` (a shell command) in turn, the order swapped every round, after
    // `reset` (which removes what the previous run left); false when either failed.
    bool pair(const std::string& step, const std::string& tool_name, int round,
              const std::function<bool()>& ours, const std::string& tool,
              const std::string& passphrase, const std::function<void()>& reset) {
        Row& row = row_of(step, tool_name);
        auto run_ours = [&] {
            reset();
            const auto began = StepClock::now();
            const bool ok = ours();
            row.ours.push_back(seconds_since(began));
            return ok;
        };
        auto run_tool_once = [&] {
            reset();
            const auto began = StepClock::now();
            const bool ok = run_tool(tool, passphrase) == 0;
            row.tools.push_back(seconds_since(began));
            return ok;
        };
        const bool ok =
            round % 2 == 0 ? run_ours() && run_tool_once() : run_tool_once() && run_ours();
        reset();
        return ok;
    }

    void print(double goal) const {
        std::printf("\n%-34s %9s   %-44s %9s %7s\n", "native step", "ours (s)", "tool", "tool (s)",
                    "ratio");
        for (const auto& name : order_) {
            const Row& row = rows_.at(name);
            const double ours = median_of(row.ours);
            const double tool = median_of(row.tools);
            std::printf("%-34s %9.3f   %-44s %9.3f %7.2f%s\n", name.c_str(), ours, row.tool.c_str(),
                        tool, tool > 0 ? ours / tool : 0.0,
                        tool > 0 && ours / tool > goal ? "  (above the goal)" : "");
        }
        std::printf("(medians; goal: each at most %.1fx its tool)\n", goal);
    }

private:
    Row& row_of(const std::string& step, const std::string& tool) {
        auto [it, fresh] = rows_.try_emplace(step);
        if (fresh) {
            it->second.tool = tool;
            order_.push_back(step);
        }
        return it->second;
    }
    std::map<std::string, Row> rows_;
    std::vector<std::string> order_;
};

// Put at `program` (where the application starts the service and its backup worker from), runs
// the stand-in's program found in `standin_dir` and notes, for every backup-worker run, how long it
// took, and every start of the service. The worker finds its switches beside the path it was
// started as, as before.
class WorkerClock {
public:
    bool install(const std::string& program, const std::string& standin_dir) {
        log_ = program + ".runs";
        starts_ = program + ".starts";
        ::unlink(program.c_str());
        std::ofstream out(program);
        out << "#!/bin/sh\n"
               "if [ \"$#\" -eq 1 ] && [ \"$1\" = --backup-worker ]; then\n"
               "  begun=$(date +%s%N)\n"
               "  ORVEL_STANDIN_INVOKED_AS=\"$0\" node '"
            << standin_dir
            << "/backup-worker.mjs' --backup-worker\n"
               "  status=$?\n"
               "  echo \"$begun $(date +%s%N)\" >>'"
            << log_
            << "'\n"
               "  exit $status\n"
               "fi\n"
               "echo >>'"
            << starts_
            << "'\n"
               "exec '"
            << standin_dir << "/orvel-sidecar' \"$@\"\n";
        out.close();
        return out && ::chmod(program.c_str(), 0755) == 0;
    }

    struct Taken {
        double worker_seconds = 0;
        int worker_runs = 0;
        int service_starts = 0;
    };
    // What happened since the last call: the worker runs that ended, the service's starts.
    Taken take() {
        Taken out;
        std::ifstream in(log_);
        long long begun = 0;
        long long ended = 0;
        int line = 0;
        while (in >> begun >> ended) {
            if (line++ < seen_runs_) continue;
            out.worker_seconds += static_cast<double>(ended - begun) / 1e9;
            ++out.worker_runs;
        }
        seen_runs_ = line;
        std::ifstream starts(starts_);
        std::string blank;
        line = 0;
        while (std::getline(starts, blank))
            if (line++ >= seen_starts_) ++out.service_starts;
        seen_starts_ = line;
        return out;
    }

private:
    std::string log_;
    std::string starts_;
    int seen_runs_ = 0;
    int seen_starts_ = 0;
};

}  // namespace orvel::bench
