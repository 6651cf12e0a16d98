// Wall time of restoring a 512 MiB backup (64 files of 8 MiB of random bytes, encrypted at work
// factor 18): the application's prepare, apply and resume with the stand-in service and its backup
// worker, beside `age -d | tar -x` of the same archive in the same run. Prints the phases and the
// ratio of the whole restore to the pipeline.
//   build/bench/backup_runtime/bench_backup_restore [notes]
// With "notes" the data is laid out as in the backup-creation benchmark instead: one 448 MiB
// database-like file and 3,000 notes of 22,000 bytes in 30 folders.
#include <openssl/rand.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <cstdio>
#include <string_view>
#include <iostream>

#include "restore_support.hpp"

namespace {

using namespace orvel;
using namespace orvel::backup_runtime;
using namespace orvel::backup_runtime::testing;
using BenchClock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 64;
constexpr std::size_t kFileBytes = 8u << 20;
const std::string kBenchPassphrase = "bench passphrase";

double seconds_since(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// `command` under a terminal of its own, answering the passphrase prompt; its exit status.
int with_passphrase(const std::string& command) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return -1;
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    bool answered = false;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buf[512];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
            if (!answered && seen.find("assphrase") != std::string::npos) {
                const std::string line = kBenchPassphrase + "\n";
                answered = ::write(master, line.data(), line.size()) > 0;
            }
        }
    }
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void random_bytes(std::string& bytes) {
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

void make_files(const std::string& tree) {
    std::string block(kFileBytes, '\0');
    for (std::size_t i = 0; i < kFiles; ++i) {
        random_bytes(block);
        write_file(tree + "/file-" + std::to_string(i) + ".bin", block);
    }
}

void make_notes(const std::string& tree) {
    constexpr std::size_t kDatabase = 448u << 20;
    constexpr int kNotes = 3000;
    {
        const int fd = ::open((tree + "/memory.db").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        std::string block(8u << 20, '\0');
        for (std::size_t done = 0; done < kDatabase; done += block.size()) {
            random_bytes(block);
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        }
        ::close(fd);
    }
    make_dir(tree + "/notes");
    std::string note(22'000, '\0');
    for (int i = 0; i < kNotes; ++i) {
        const std::string dir = tree + "/notes/d" + std::to_string(i / 100);
        if (i % 100 == 0) make_dir(dir);
        random_bytes(note);
        write_file(dir + "/note-" + std::to_string(i) + ".md", note);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool notes = argc > 1 && std::string_view(argv[1]) == "notes";
    AppSite s;
    s.site.make_root();
    const std::string tree = s.site.home + "/backup-tree";
    make_dir(tree);
    if (notes) make_notes(tree);
    else make_files(tree);
    const std::string tar = s.site.home + "/payload.tar";
    if (std::system(("tar --create --sort=name --file '" + tar + "' --directory '" + tree + "' .")
                        .c_str()) != 0)
        return 1;
    ::chmod(tar.c_str(), 0600);
    auto payload = backup::file_digest(tar, backup::CIPHER_LIMIT, backup::Cancellation{});
    const std::string archive = s.site.home + "/backup.age";
    if (!payload ||
        !backup::encrypt_verified_tar(tar, archive, SecretBuffer::from_text(kBenchPassphrase),
                                      *payload, backup::Cancellation{})) {
        std::cerr << "could not make the archive\n";
        return 1;
    }
    ::unlink(tar.c_str());

    // The pipeline.
    const std::string out = s.site.home + "/pipeline";
    make_dir(out);
    auto start = BenchClock::now();
    if (with_passphrase("age -d '" + archive + "' | tar -x -C '" + out + "'") != 0) {
        std::cerr << "age -d | tar -x failed\n";
        return 1;
    }
    const double pipeline = seconds_since(start);

    // The application.
    if (auto launched = s.launch(); !launched) {
        std::cerr << "start: " << launched.error() << "\n";
        return 1;
    }
    if (!eventually([&] { return s.service_running(); })) return 1;
    auto runtime = s.runtime();
    const std::uint64_t g = orvel::generation(s.app());
    auto started = runtime->start(Kind::Restore, g);
    if (!started) return 1;
    const std::string id = started->operation_id;
    const auto timed = [&](const char* name, Phase claimed, const std::function<Result<void>()>& f) {
        if (claimed != Phase::Inventory) claim(*runtime, claimed);
        const auto begin = BenchClock::now();
        auto r = f();
        runtime->terminal(r);
        const double took = seconds_since(begin);
        std::printf("%-8s %7.2f s%s%s\n", name, took, r ? "" : "  failed: ",
                    r ? "" : r.error().c_str());
        return r ? took : -1.0;
    };
    const double prepare = timed("prepare", Phase::Inventory, [&] {
        return runtime->prepare(s.app(), archive, SecretBuffer::from_text(kBenchPassphrase));
    });
    // The digest the front end passes back is the one the prepared status shows.
    const std::string cipher = current(*runtime).cipher_digest.value_or("");
    const double apply = timed("apply", Phase::Applying,
                               [&] { return runtime->apply(s.app(), id, g, cipher); });
    const double resume =
        timed("resume", Phase::Resuming, [&] { return runtime->resume(s.app(), id, g); });
    if (prepare < 0 || apply < 0 || resume < 0) return 1;
    const double restore = prepare + apply + resume;
    const bool same = snapshot(s.site.root) == snapshot(tree);
    std::printf("restore  %7.2f s (data %s the backup)\n", restore, same ? "equals" : "DIFFERS FROM");
    std::printf("age -d | tar -x  %7.2f s\n", pipeline);
    std::printf("ratio restore / pipeline: %.2f (goal: at most 1)\n", restore / pipeline);
    return same ? 0 : 1;
}
