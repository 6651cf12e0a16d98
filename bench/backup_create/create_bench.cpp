// Wall time of a whole backup of a data root of about 512 MiB in a few thousand files (one large
// database-like file, many small notes): the runtime's flow with the stand-in local service and
// backup worker as real processes, beside `tar -cf - <root> | age -p` on the same data in the same
// run, the two in turn. Prints each phase's time, the stand-in's own work (its backup worker's
// runs, the service's stop and start) apart, the ratio of the flow without it to the pipeline, each
// native step beside the tool doing the same work on the same bytes (medians, the two in turn),
// and the peak resident memory of the backup (this process: the runtime's flow, not the stand-in
// worker; goal at most 320 MiB).
//   build/bench/backup_create/bench_backup_create [runs]
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvel/backup_archive/archive.hpp"
#include "orvel/backup_runtime/quiesce.hpp"
#include "orvel/shell/headless.hpp"
#include "orvel/sidecar/sidecar.hpp"
#include "step_floor.hpp"

namespace {

namespace fs = std::filesystem;
namespace br = orvel::backup_runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassphrase = "bench passphrase";
// The database is 56 blocks of 8 MiB, and the notes add 3,000 times 22,000 bytes, about 63 MiB,
// which brings the data root to roughly 511 MiB.
constexpr std::size_t kDatabase = 448u << 20;
constexpr int kNotes = 3000;
constexpr std::size_t kNote = 22'000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Overwrites the string eight bytes at a time and leaves a tail of up to seven bytes as it was.
// Both sizes used here divide by eight (22,000 is 2,750 times 8), so no tail remains.
void fill(std::mt19937_64& random, std::string& bytes) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t v = random();
        // memcpy because a string's bytes need not be aligned for a 64-bit store.
        std::memcpy(bytes.data() + i, &v, 8);
    }
}

void make_data(const fs::path& root) {
    // The fixed seed gives the same data on every start of the program, so results from separate
    // starts are about the same bytes.
    std::mt19937_64 random(42);
    fs::create_directories(root / "notes");
    {
        std::ofstream db(root / "memory.db", std::ios::binary);
        std::string block(8u << 20, '\0');
        for (std::size_t done = 0; done < kDatabase; done += block.size()) {
            fill(random, block);
            db.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::string note(kNote, '\0');
    for (int i = 0; i < kNotes; ++i) {
        // A hundred notes to a folder: notes 0 to 99 go to d0 and note 2999 to d29.
        // create_directories accepts a folder that already exists, so it can be called for each
        // note.
        const fs::path dir = root / "notes" / ("d" + std::to_string(i / 100));
        fs::create_directories(dir);
        fill(random, note);
        std::ofstream out(dir / ("note-" + std::to_string(i) + ".md"), std::ios::binary);
        out.write(note.data(), static_cast<std::streamsize>(note.size()));
    }
}

// Runs `sh -c command` on a pseudo-terminal, answering every passphrase prompt.
int run_on_terminal(const std::string& command) {
    // age asks for a passphrase on the controlling terminal, not on standard input, which in the
    // pipeline carries tar's output. forkpty gives the child such a terminal and leaves its other
    // end here in master. Returns the shell's exit code, or -1 if the fork failed or the shell did
    // not exit normally.
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return -1;
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit leaves out the exit handlers and the buffered output
        // that the child inherited from the benchmark.
        _exit(127);
    }
    // The whole output is kept, since a prompt may arrive split over two reads. Prompts are
    // counted afresh over all of it, and only the surplus over answered gets a line: with one
    // answered and two found, one more is written.
    std::string transcript;
    std::size_t answered = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        const int ready = poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            char buf[1024];
            const ssize_t n = read(master, buf, sizeof buf);
            // On Linux, reading the master side fails with EIO once the last process has closed
            // the terminal, so a negative result is the usual end here and not only a fault.
            if (n <= 0) break;
            transcript.append(buf, static_cast<std::size_t>(n));
            std::size_t prompts = 0;
            // Leaving out the first letter matches the word with either a capital or a small p.
            for (std::size_t at = 0; (at = transcript.find("assphrase", at)) != std::string::npos;
                 ++at)
                ++prompts;
            for (; answered < prompts; ++answered) {
                const std::string line = std::string(kPassphrase) + "\n";
                if (write(master, line.data(), line.size()) < 0) break;
            }
        }
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "pipeline failed:\n%s\n", transcript.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Site {
    fs::path root;
    std::shared_ptr<br::BackupRuntime> runtime;
    std::shared_ptr<orvel::SidecarNeighbours> neighbours =
        std::make_shared<orvel::SidecarNeighbours>();
    std::unique_ptr<orvel::shell::headless::Harness> harness;
    orvel::bench::WorkerClock workers;

    // Expects the data root to exist already as "data" below base. Returns false as soon as a step
    // fails; what was set up until then is left to the destructor.
    bool start(const fs::path& base) {
        root = base;
        fs::create_directories(root / "res" / "orvel-sidecar");
        fs::create_directories(root / "companions" / "bundled-companions");
        if (!workers.install((root / "res" / "orvel-sidecar" / "orvel-sidecar").string(),
                             STANDIN_DIR))
            return false;
        for (const char* dir : {"work", "control", "out"}) {
            fs::create_directories(root / dir);
            ::chmod((root / dir).c_str(), 0700);
        }
        br::BackupRuntime::Parts parts;
        parts.data_root = (root / "data").string();
        parts.control_dir = (root / "control").string();
        parts.work_root = (root / "work").string();
        runtime = std::make_shared<br::BackupRuntime>(std::move(parts));
        // The callback holds the admission weakly, so neighbours does not keep it alive. Once it
        // is gone, the callback answers that nothing is blocked.
        std::weak_ptr<br::Admission> gate = runtime->admission();
        neighbours->admission_blocked = [gate] {
            auto held = gate.lock();
            return held && held->blocked();
        };
        // Captures a copy of the path instead of this, so the callback does not depend on the Site
        // object.
        neighbours->resource_dir = [r = root] { return r / "res"; };
        neighbours->companion_dirs = [r = root] {
            return orvel::CompanionDirs{r / "companions", r / "companions" / "bundled-companions"};
        };
        orvel::shell::Builder builder;
        builder.manage(std::make_shared<orvel::SidecarState>());
        builder.manage(neighbours);
        builder.manage(runtime);
        // Runs while the harness starts. A service that cannot be spawned becomes a shell error,
        // so the failure reaches start() through the harness's result.
        builder.setup([](orvel::shell::AppHandle& app) -> std::expected<void, orvel::shell::Error> {
            auto g = orvel::spawn_sidecar(app);
            if (!g) return std::unexpected(orvel::shell::Error{g.error()});
            return {};
        });
        orvel::shell::Config config;
        config.windows.push_back(orvel::shell::WindowConfig{.label = "main", .title = "Orvel"});
        auto started =
            orvel::shell::headless::Harness::start(std::move(builder), std::move(config));
        if (!started) return false;
        harness = std::move(*started);
        // A started harness does not yet mean a reachable service: port 0 stands for not known
        // yet. The state is looked at every 10 ms and given up after 30 seconds, so a flow begins
        // only with a service that has its port.
        const auto deadline = Clock::now() + 30s;
        while (orvel::current_handle_snapshot(*app().state<orvel::SidecarState>()).port == 0) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    orvel::shell::AppHandle app() { return harness->handle(); }
    ~Site() {
        if (harness) {
            // The kill goes through app(), which dereferences harness, so the service must be
            // stopped before harness is reset.
            orvel::kill_sidecar(app());
            std::this_thread::sleep_for(300ms);
            harness.reset();
        }
    }
};

// ok stays false unless the backup succeeded, and run_flow returns early with the other fields
// unfilled when the runtime refuses to start. Callers must check ok before they use the times.
struct FlowRun {
    double whole = 0;
    std::map<br::Phase, double> phases;
    orvel::bench::WorkerClock::Taken stand_in;
    bool ok = false;
};

FlowRun run_flow(Site& site, const fs::path& destination) {
    // The take that follows throws away what the worker clock has recorded so far, so that the
    // second take, after the flow, returns this flow's worker runs alone.
    FlowRun run;
    (void)site.workers.take();
    const auto began = Clock::now();
    auto started = site.runtime->start(br::Kind::Backup, orvel::generation(site.app()));
    if (!started) {
        std::fprintf(stderr, "start: %s\n", started.error().c_str());
        return run;
    }
    // The backup runs on its own thread so that this one can watch its phases. launch::async is
    // required: a deferred task would not run until get(), and the loop below would wait without
    // end.
    auto flow = std::async(std::launch::async, [&] {
        return br::BackupRuntime::create(site.runtime, site.app(), destination.string(),
                                         orvel::SecretBuffer::from_text(kPassphrase), std::nullopt);
    });
    // Time before the first change of phase is charged to Inventory, counted from the moment
    // before start() was called.
    br::Phase last = br::Phase::Inventory;
    auto since = began;
    while (flow.wait_for(1ms) != std::future_status::ready) {
        auto status = site.runtime->status(std::nullopt);
        // A status that fails or is empty is skipped, and its time goes on counting for the phase
        // seen last.
        if (!status || !status->has_value()) continue;
        const br::Phase now = (*status)->phase;
        if (now != last) {
            const auto t = Clock::now();
            // Charges the time since the last change to the phase that just ended: changes seen at
            // 1.200 s and 1.450 s give the phase between them 0.250 s. Adding rather than
            // assigning keeps the sum right if a phase comes back. A phase that fits between two
            // looks, about 1 ms apart, goes unseen and its time falls to the one before.
            run.phases[last] += std::chrono::duration<double>(t - since).count();
            since = t;
            last = now;
        }
    }
    auto outcome = flow.get();
    // The last phase has no change after it, so it is closed here. The phases then add up to the
    // whole time, but for the instant between these clock readings.
    run.phases[last] += seconds_since(since);
    run.whole = seconds_since(began);
    run.stand_in = site.workers.take();
    // Reports the outcome to the runtime, success or failure, after the clock has been read, so
    // this is not part of the measured time.
    site.runtime->terminal(outcome);
    if (!outcome) std::fprintf(stderr, "backup failed: %s\n", outcome.error().c_str());
    run.ok = outcome.has_value();
    return run;
}

// The peak resident set of this process so far, in MiB.
double peak_rss_mib() {
    // This is a high-water mark that does not fall again, and RUSAGE_SELF leaves child processes
    // out. The caller therefore has to read it before other work in this process can raise it.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values
// (3 for 1, 2, 3, 4), and with no values 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which max raises to 1, so at least one run takes
    // place.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (std::system("command -v age >/dev/null && command -v node >/dev/null") != 0) {
        std::fprintf(stderr, "needs age and node\n");
        return 1;
    }
    std::string pattern = (fs::temp_directory_path() / "orvel-create-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path base = pattern;
    int code = 0;
    {
        // Lives in an inner block so that its destructor stops the service before the folder it
        // works in is deleted at the end of main.
        Site site;
        make_data(base / "data");
        if (!site.start(base)) {
            std::fprintf(stderr, "the stand-in service did not start\n");
            code = 1;
        } else {
            std::vector<double> flows, pipelines, stand_ins, natives, worker_times;
            std::map<br::Phase, std::vector<double>> phases;
            double flow_peak = 0;
            // The same bytes for the native steps and their tools: a payload as tar writes it, and
            // the archive our encryption made of it, in a private folder as the work folder is.
            const fs::path steps_dir = base / "steps";
            fs::create_directories(steps_dir);
            ::chmod(steps_dir.c_str(), 0700);
            const std::string payload = (steps_dir / "payload.tar").string();
            const std::string archive = (steps_dir / "archive.age").string();
            const std::string out = (base / "out" / "published.age").string();
            const orvel::backup::Cancellation cancel;
            // Both stay empty until make_step_files fills them. The steps dereference them without
            // a check, which holds because a failure there in the first run leaves the loop before
            // any step is reached.
            std::optional<orvel::backup::Digest> payload_digest, cipher_digest;
            // Made after the first flow, whose peak memory is the backup's.
            const auto make_step_files = [&] {
                if (run_on_terminal("tar -cf '" + payload + "' -C '" + (base / "data").string() +
                                    "' . && chmod 600 '" + payload + "'") == 0) {
                    if (auto d = orvel::backup::file_digest(payload, orvel::backup::CIPHER_LIMIT,
                                                            cancel))
                        payload_digest = *d;
                }
                // Each stage needs the one before: no payload digest, no encryption. It is enough
                // to test the cipher digest at the end, as it is set only when everything worked.
                if (payload_digest) {
                    if (auto c = orvel::backup::encrypt_verified_tar(
                            payload, archive, orvel::SecretBuffer::from_text(kPassphrase),
                            *payload_digest, cancel))
                        cipher_digest = *c;
                }
                if (!cipher_digest) std::fprintf(stderr, "could not make the steps' files\n");
                return cipher_digest.has_value();
            };
            orvel::bench::StepTable steps;
            // Clears the outputs of all three steps, so one function serves each pair; names that
            // do not exist are passed over. The payload and the archive are inputs and are not
            // listed.
            const auto remove_outputs = [&] {
                for (const auto& name : {"ours.age", "tool.age"}) fs::remove(steps_dir / name);
                fs::remove(out);
            };
            for (int i = 0; i < runs && code == 0; ++i) {
                const auto flow = [&] {
                    const fs::path destination =
                        base / "out" / ("ours-" + std::to_string(i) + ".age");
                    FlowRun run = run_flow(site, destination);
                    if (!run.ok) return false;
                    // Read in the first run only, where the flow goes before the pipeline.
                    // Afterwards the step files are made and the native steps run inside this
                    // process, and their memory would be counted as the backup's.
                    if (i == 0) flow_peak = peak_rss_mib();
                    flows.push_back(run.whole);
                    // Copied before the lookups below, since those add a zero entry for a phase
                    // that was not seen, and such zeros would pull the medians down.
                    for (auto& [phase, t] : run.phases) phases[phase].push_back(t);
                    fs::remove(destination);
                    // The service's stop and start are the stand-in's, as are its worker's runs.
                    const double service =
                        run.phases[br::Phase::Waiting] + run.phases[br::Phase::Restarting];
                    worker_times.push_back(run.stand_in.worker_seconds);
                    stand_ins.push_back(service + run.stand_in.worker_seconds);
                    natives.push_back(run.whole - stand_ins.back());
                    std::printf(
                        "run %d: flow %.3f s (worker %d runs %.3f s, service stop and "
                        "start %.3f s)\n",
                        i + 1, run.whole, run.stand_in.worker_runs, run.stand_in.worker_seconds,
                        service);
                    return true;
                };
                const auto pipeline = [&] {
                    const fs::path theirs = base / "out" / ("theirs-" + std::to_string(i) + ".age");
                    const auto began = Clock::now();
                    const int piped = run_on_terminal("tar -cf - -C '" + (base / "data").string() +
                                                      "' . | age -p -o '" + theirs.string() + "'");
                    pipelines.push_back(seconds_since(began));
                    fs::remove(theirs);
                    std::printf("run %d: tar | age -p %.3f s\n", i + 1, pipelines.back());
                    return piped == 0;
                };
                // Even runs begin with the flow and odd ones with the pipeline, so neither side
                // always has the advantage or burden of going second. A failure in the first of
                // the two skips the other, and the step files are made once, after run 0.
                if (!(i % 2 == 0 ? flow() && pipeline() : pipeline() && flow()) ||
                    (i == 0 && !make_step_files())) {
                    code = 1;
                    break;
                }
                const std::string ours_age = (steps_dir / "ours.age").string();
                const std::string tool_age = (steps_dir / "tool.age").string();
                // Each pair gets the native step as a function and the tool as a shell command on
                // the same input. The && chain stops at the first pair that fails, and then no
                // summary is printed.
                const bool ok =
                    steps.pair(
                        "encryption with its proof", "age -p -o", i,
                        [&] {
                            return orvel::backup::encrypt_verified_tar(
                                       payload, ours_age,
                                       orvel::SecretBuffer::from_text(kPassphrase), *payload_digest,
                                       cancel)
                                .has_value();
                        },
                        "age -p -o '" + tool_age + "' '" + payload + "'", kPassphrase,
                        remove_outputs) &&
                    steps.pair(
                        "publishing (copy, flush, hash again)", orvel::bench::kCopyTool, i,
                        [&] {
                            // Publishes to the same path the copy tool writes to, so the output of
                            // one has to be cleared before the other runs.
                            return orvel::backup::publish_verified(
                                       archive, out, "01234567-89ab-cdef-0123-456789abcdef",
                                       *cipher_digest, cancel)
                                .has_value();
                        },
                        orvel::bench::copy_flush_hash(archive, out), kPassphrase, remove_outputs) &&
                    steps.pair(
                        "hashing pass", "openssl dgst -sha256", i,
                        [&] {
                            return orvel::backup::file_digest(archive, orvel::backup::CIPHER_LIMIT,
                                                              cancel)
                                .has_value();
                        },
                        orvel::bench::hash_pass(archive), kPassphrase, remove_outputs);
                if (!ok) code = 1;
            }
            if (code == 0) {
                std::printf("\nphases of the flow (median over %d runs):\n", runs);
                for (auto& [phase, times] : phases)
                    std::printf("  %-11s %8.3f s\n", std::string(br::phase_text(phase)).c_str(),
                                median(times));
                // Each median is taken on its own, so the phases need not add up to this figure.
                const double ours = median(flows);
                const double theirs = median(pipelines);
                std::printf("\nwhole flow        %8.3f s\n", ours);
                std::printf(
                    "  the stand-in's  %8.3f s (its worker's runs %.3f s, the service's "
                    "stop and start)\n",
                    median(stand_ins), median(worker_times));
                std::printf("flow without it   %8.3f s\n", median(natives));
                std::printf("tar | age -p      %8.3f s\n", theirs);
                std::printf(
                    "ratio flow/pipeline %.3f; without the stand-in %.3f (goal: at most "
                    "1.5)\n",
                    ours / theirs, median(natives) / theirs);
                std::printf("peak RSS of the backup %.1f MiB (goal: at most 320 MiB)\n", flow_peak);
                steps.print(1.2);
            }
        }
    }
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up leaves the exit code as
    // the benchmark set it.
    fs::remove_all(base, ignored);
    return code;
}
