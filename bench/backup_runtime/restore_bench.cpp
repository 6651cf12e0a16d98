// Wall time of restoring a 512 MiB backup (64 files of 8 MiB of random bytes, encrypted at work
// factor 18): the application's prepare, apply and resume with the stand-in service and its backup
// worker, beside `age -d | tar -x` of the same archive, round after round in the same run. The
// stand-in's own work (the worker's runs, the service's starts) is shown apart and left out of the
// restore's own time; each native step is timed beside its tool on the same archive. Medians.
//   build/bench/backup_runtime/bench_backup_restore [rounds] [notes]
// With "notes" the data is laid out as in the backup-creation benchmark instead: one 448 MiB
// database-like file and 3,000 notes of 22,000 bytes in 30 folders.
#include <openssl/rand.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "restore_support.hpp"
#include "step_floor.hpp"

namespace {

using namespace orvel;
using namespace orvel::backup_runtime;
using namespace orvel::backup_runtime::testing;
using bench::seconds_since;
using BenchClock = bench::StepClock;

constexpr std::size_t kFiles = 64;
constexpr std::size_t kFileBytes = 8u << 20;
const std::string kBenchPassphrase = "bench passphrase";

// Replaces the string's whole length and does not resize it. RAND_bytes takes an int, so the
// length must stay below 2 GiB; the callers here pass at most 8 MiB.
void random_bytes(std::string& bytes) {
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

void make_files(const std::string& tree) {
    std::string block(kFileBytes, '\0');
    for (std::size_t i = 0; i < kFiles; ++i) {
        // Filled anew for each file, so the 64 files differ and a mix-up between them would show
        // when the restored tree is compared.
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
        // Written through one descriptor in 56 blocks of 8 MiB, so the 448 MiB file does not have
        // to be held in memory at once.
        for (std::size_t done = 0; done < kDatabase; done += block.size()) {
            random_bytes(block);
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                break;
        }
        ::close(fd);
    }
    make_dir(tree + "/notes");
    std::string note(22'000, '\0');
    for (int i = 0; i < kNotes; ++i) {
        const std::string dir = tree + "/notes/d" + std::to_string(i / 100);
        // Only the first note of each hundred makes the folder: notes 0, 100 and so on up to 2900
        // give d0 to d29.
        if (i % 100 == 0) make_dir(dir);
        random_bytes(note);
        write_file(dir + "/note-" + std::to_string(i) + ".md", note);
    }
}

// The service's start to ready as the application sees it: stopped, started, answering.
double service_start(AppSite& s) {
    // The service must be seen to have stopped before the clock starts; otherwise the stopping
    // would be counted, or the old service be taken for the new one. Returns -1 on failure, which
    // no real duration can be.
    orvel::kill_sidecar(s.app());
    if (!eventually([&] { return s.service_stopped(); })) return -1;
    const auto began = BenchClock::now();
    if (!orvel::spawn_sidecar(s.app())) return -1;
    if (!eventually([&] { return s.service_running(); })) return -1;
    return seconds_since(began);
}

// A step that failed or was not reached holds -1, so the times may be added up only when ok is
// true.
struct Restored {
    double prepare = 0, apply = 0, resume = 0;
    bench::WorkerClock::Taken stand_in;
    bool ok = false;
};

Restored restore_once(AppSite& s, const std::string& archive, bench::WorkerClock& workers) {
    Restored out;
    auto runtime = s.runtime();
    // Read once before the operation starts and handed unchanged to start, apply and resume, so
    // all three refer to the same generation of the service.
    const std::uint64_t g = orvel::generation(s.app());
    auto started = runtime->start(Kind::Restore, g);
    if (!started) return out;
    const std::string id = started->operation_id;
    (void)workers.take();
    const auto timed = [&](const char* name, Phase claimed,
                           const std::function<Result<void>()>& f) {
        // Inventory serves here as the mark for no claim, which is what prepare passes. For the
        // other steps the claim is made before the clock starts and is not part of their time.
        if (claimed != Phase::Inventory) claim(*runtime, claimed);
        const auto begin = BenchClock::now();
        auto r = f();
        // Ends the step in the runtime before the next one claims its phase. It comes before the
        // clock is read, so its cost belongs to the step.
        runtime->terminal(r);
        if (!r) std::fprintf(stderr, "%s failed: %s\n", name, r.error().c_str());
        return r ? seconds_since(begin) : -1.0;
    };
    out.prepare = timed("prepare", Phase::Inventory, [&] {
        return runtime->prepare(s.app(), archive, SecretBuffer::from_text(kBenchPassphrase));
    });
    // The digest the front end passes back is the one the prepared status shows.
    const std::string cipher = current(*runtime).cipher_digest.value_or("");
    // A failed prepare gives -1 here without calling apply, and that in turn keeps resume from
    // being called.
    out.apply = out.prepare < 0 ? -1 : timed("apply", Phase::Applying, [&] {
        return runtime->apply(s.app(), id, g, cipher);
    });
    out.resume = out.apply < 0 ? -1 : timed("resume", Phase::Resuming, [&] {
        return runtime->resume(s.app(), id, g);
    });
    // Waits for the service to answer before the records are taken, so that a start still under
    // way is counted among this restore's. The wait lies outside the three timed steps.
    eventually([&] { return s.service_running(); });
    out.stand_in = workers.take();
    out.ok = out.prepare >= 0 && out.apply >= 0 && out.resume >= 0;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    bool notes = false;
    // The two arguments may come in either order: "5 notes" and "notes 5" mean the same. Text that
    // is not a number counts as 0 and is raised to one round.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "notes")
            notes = true;
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    if (std::system("command -v age >/dev/null && command -v openssl >/dev/null") != 0) {
        std::fprintf(stderr, "needs age and openssl\n");
        return 1;
    }
    AppSite s;
    bench::WorkerClock workers;
    // Must come before launch(), which starts whatever program lies at this path.
    if (!workers.install(s.site.resources + "/orvel-sidecar/orvel-sidecar", STANDIN_DIR)) return 1;
    s.site.make_root();
    // Kept apart from the data root and left unchanged after the archive is made, because each
    // round compares the restored root with it.
    const std::string tree = s.site.home + "/backup-tree";
    make_dir(tree);
    if (notes)
        make_notes(tree);
    else
        make_files(tree);
    const std::string tar = s.site.home + "/payload.tar";
    if (std::system(("tar --create --sort=name --file '" + tar + "' --directory '" + tree + "' .")
                        .c_str()) != 0)
        return 1;
    ::chmod(tar.c_str(), 0600);
    // Used twice: as the expected digest when the archive is made, and later to check that the
    // decryption step gives back the same payload.
    auto payload = backup::file_digest(tar, backup::CIPHER_LIMIT, backup::Cancellation{});
    const std::string archive = s.site.home + "/backup.age";
    if (!payload ||
        !backup::encrypt_verified_tar(tar, archive, SecretBuffer::from_text(kBenchPassphrase),
                                      *payload, backup::Cancellation{})) {
        std::cerr << "could not make the archive\n";
        return 1;
    }
    ::unlink(tar.c_str());
    auto cipher = backup::file_digest(archive, backup::CIPHER_LIMIT, backup::Cancellation{});
    if (!cipher) return 1;

    if (auto launched = s.launch(); !launched) {
        std::cerr << "start: " << launched.error() << "\n";
        return 1;
    }
    if (!eventually([&] { return s.service_running(); })) return 1;

    // A private folder for the steps' outputs, as the work folder is.
    const std::string scratch = s.site.home + "/steps";
    make_dir(scratch);
    const std::string pipeline_out = s.site.home + "/pipeline";
    std::vector<double> prepares, applies, resumes, wholes, worker_times, service_times, starts,
        natives, pipelines;
    bench::StepTable steps;
    const auto remove_outputs = [&] {
        for (const char* name : {"copy", "plain.tar"}) ::unlink((scratch + "/" + name).c_str());
    };
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        // The restore and the pipeline, in turn.
        const auto restore = [&] {
            // Nothing is recorded unless the restore succeeded, its data matches the tree and a
            // service start could be timed, so the lists keep one entry per good round.
            Restored r = restore_once(s, archive, workers);
            if (!r.ok) return false;
            if (snapshot(s.site.root) != snapshot(tree)) {
                std::fprintf(stderr, "the restored data differs from the backup\n");
                return false;
            }
            // A start cannot be timed on its own inside the restore, so one is measured right
            // after it and multiplied by the number of starts the restore made. With two starts of
            // 0.4 s, a whole of 6.0 s and 0.7 s of worker runs, 4.5 s are left as the restore's
            // own.
            const double start = service_start(s);
            if (start < 0) return false;
            (void)workers.take();  // that start is not the restore's
            // The sum of the three timed steps; the claims and the final wait for the service are
            // not in it.
            const double whole = r.prepare + r.apply + r.resume;
            const double service = r.stand_in.service_starts * start;
            prepares.push_back(r.prepare);
            applies.push_back(r.apply);
            resumes.push_back(r.resume);
            wholes.push_back(whole);
            worker_times.push_back(r.stand_in.worker_seconds);
            service_times.push_back(service);
            starts.push_back(start);
            natives.push_back(whole - r.stand_in.worker_seconds - service);
            std::printf(
                "round %d: restore %.2f s (worker %d runs %.2f s, service %d starts of "
                "%.2f s)\n",
                round + 1, whole, r.stand_in.worker_runs, r.stand_in.worker_seconds,
                r.stand_in.service_starts, start);
            return true;
        };
        const auto pipeline = [&] {
            // Emptied before the clock starts, so deleting the previous round's files is not
            // charged to the pipeline.
            std::filesystem::remove_all(pipeline_out);
            make_dir(pipeline_out);
            const auto began = BenchClock::now();
            if (bench::run_tool("age -d '" + archive + "' | tar -x -C '" + pipeline_out + "'",
                                kBenchPassphrase) != 0)
                return false;
            pipelines.push_back(seconds_since(began));
            std::printf("round %d: age -d | tar -x %.2f s\n", round + 1, pipelines.back());
            return true;
        };
        ok = round % 2 == 0 ? restore() && pipeline() : pipeline() && restore();
        // Needed because ok is assigned again by the steps below, which would hide a failed
        // restore or pipeline.
        if (!ok) break;

        // The native steps of preparation and apply beside their tools, on the same archive.
        const backup::Cancellation cancel;
        // Runs after both timed sides of the round, so the steps do not come between the restore
        // and the pipeline. The && chain ends at the first failing pair, and the loop condition
        // then ends the rounds.
        ok = steps.pair(
                 "work copy (copy, hash, flush)", bench::kCopyTool, round,
                 [&] {
                     return backup::private_copy(archive, scratch + "/copy", cancel).has_value();
                 },
                 bench::copy_flush_hash(archive, scratch + "/copy"), kBenchPassphrase,
                 remove_outputs) &&
             steps.pair(
                 "decryption with its proof", "age -d -o", round,
                 [&] {
                     auto d = backup::decrypt_archive(archive, scratch + "/plain.tar",
                                                      SecretBuffer::from_text(kBenchPassphrase),
                                                      *cipher, cancel);
                     // Success alone is not enough here: the digest of the decrypted data must
                     // also equal that of the tar the archive was made from.
                     return d && *d == *payload;
                 },
                 "age -d -o '" + scratch + "/plain.tar' '" + archive + "'", kBenchPassphrase,
                 remove_outputs) &&
             steps.pair(
                 "hashing pass", "openssl dgst -sha256", round,
                 [&] {
                     return backup::file_digest(archive, backup::CIPHER_LIMIT, cancel).has_value();
                 },
                 bench::hash_pass(archive), kBenchPassphrase, remove_outputs);
    }
    std::filesystem::remove_all(pipeline_out);
    if (!ok) return 1;

    using bench::median_of;
    std::printf(
        "\nrestore, median of %d rounds (s): prepare %.2f, apply %.2f, resume %.2f, whole %.2f\n",
        rounds, median_of(prepares), median_of(applies), median_of(resumes), median_of(wholes));
    std::printf(
        "the stand-in's own work in it (s): worker runs %.2f, service starts %.2f "
        "(each %.2f)\n",
        median_of(worker_times), median_of(service_times), median_of(starts));
    std::printf("restore without the stand-in %7.2f s\n", median_of(natives));
    std::printf("age -d | tar -x              %7.2f s\n", median_of(pipelines));
    std::printf("ratio restore without the stand-in / pipeline: %.2f (goal: at most 1.5)\n",
                median_of(natives) / median_of(pipelines));
    steps.print(1.2);
    return 0;
}
