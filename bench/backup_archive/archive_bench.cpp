// Wall time of encrypting and decrypting a 512 MiB payload at work factor 18: the age tool beside
// our stream writer and reader, and beside the full operations with their proofs and digests.
// The runs of the six benchmarks are interleaved; medians and bests are printed with the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "age_tool.hpp"
#include "orvel/backup_archive/archive.hpp"

namespace {

using namespace orvel::backup;

// The fixture writes this as 8 blocks of 64 MiB. The loop writes whole blocks only, so a size that
// is not a multiple of the block would leave a payload larger than this constant.
constexpr std::size_t PAYLOAD = 512u * 1024 * 1024;
const std::string PASSPHRASE = "bench passphrase";

// Owns the temporary folder that the six benchmarks share. They read payload.tar and ours.age, and
// each writes an output under a name of its own, so a benchmark must not remove or overwrite those
// two inputs.
struct Fixture {
    std::string dir;
    Digest payload_digest{};
    Digest cipher_digest{};  // of dir/ours.age

    Fixture() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string; dir then
        // takes a copy of the finished path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        std::vector<std::uint8_t> block(64u * 1024 * 1024);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
        const int fd = ::open(path("payload.tar").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        // Each block is hashed from memory just before it is written, which gives the payload's
        // digest without reading 512 MiB back.
        for (std::size_t done = 0; done < PAYLOAD; done += block.size()) {
            RAND_bytes(block.data(), static_cast<int>(block.size()));
            EVP_DigestUpdate(sha.get(), block.data(), block.size());
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::abort();
        }
        ::close(fd);
        EVP_DigestFinal_ex(sha.get(), payload_digest.data(), nullptr);
        // The archive every decryption reads, made once so that the runs may come in any order.
        orvel::backup::Cancellation cancel;
        // The payload digest goes in as the expected value, and the digest that comes back is kept
        // for OurDecryptArchive, which has to name the archive's digest to decrypt_archive.
        auto cipher = encrypt_verified_tar(path("payload.tar"), path("ours.age"),
                                           orvel::SecretBuffer::from_text(PASSPHRASE),
                                           payload_digest, cancel);
        if (!cipher) std::abort();
        cipher_digest = *cipher;
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // A missing file is no error to std::filesystem::remove, so the first run of a benchmark may
    // call this before its output exists.
    void remove(const std::string& name) const { std::filesystem::remove(path(name)); }
};

Fixture& fixture() {
    // Built on the first call and destroyed after main returns, which is when the folder goes.
    // main makes that first call before it runs the benchmarks; otherwise the set-up would fall
    // into the time of whichever came first.
    static Fixture f;
    return f;
}

std::span<const std::uint8_t> pass_bytes() {
    // A view into PASSPHRASE, not a copy; it stays valid because that string lives as long as the
    // program.
    return {reinterpret_cast<const std::uint8_t*>(PASSPHRASE.data()), PASSPHRASE.size()};
}

void AgeToolEncrypt(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Removing the previous output is inside the timed loop here and in the other five
        // benchmarks, so both sides of each ratio carry that cost.
        f.remove("tool.age");
        auto r = orvel::backup::test::run_age(
            {"-p", "-o", f.path("tool.age"), f.path("payload.tar")}, PASSPHRASE);
        if (r.exit_code != 0) state.SkipWithError("age failed");
    }
}

// The stream writer alone, with the payload digest it takes on the side.
void OurEncryptStream(benchmark::State& state) {
    auto& f = fixture();
    // Allocated before the loop, so the timed part reuses one buffer of CHUNK bytes for all reads.
    std::vector<std::uint8_t> buffer(CHUNK);
    for (auto _ : state) {
        f.remove("stream.age");
        const int in = ::open(f.path("payload.tar").c_str(), O_RDONLY);
        // O_EXCL makes open fail on an existing file, so this depends on the removal at the top of
        // the loop.
        const int out = ::open(f.path("stream.age").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        auto enc = age::Encryptor::create(out, pass_bytes());
        ssize_t n = 0;
        // A read error ends the loop just as the end of the file does. The digest comparison after
        // finish() tells them apart, since a payload that was cut short hashes differently.
        while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
            if (!enc->write(std::span(buffer).first(static_cast<std::size_t>(n)))) break;
        }
        auto digest = enc->finish();
        ::fsync(out);
        if (!digest || *digest != f.payload_digest) state.SkipWithError("stream encryption failed");
        ::close(in);
        ::close(out);
    }
}

void OurEncryptVerifiedTar(benchmark::State& state) {
    auto& f = fixture();
    Cancellation cancel;
    for (auto _ : state) {
        f.remove("verified.age");
        auto r = encrypt_verified_tar(f.path("payload.tar"), f.path("verified.age"),
                                      orvel::SecretBuffer::from_text(PASSPHRASE), f.payload_digest,
                                      cancel);
        if (!r) state.SkipWithError("encrypt_verified_tar failed");
    }
}

void AgeToolDecrypt(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        f.remove("tool.tar");
        // Reads ours.age rather than the tool's own output, so the tool and our readers decrypt
        // the same bytes, and no encryption benchmark has to run first.
        auto r = orvel::backup::test::run_age({"-d", "-o", f.path("tool.tar"), f.path("ours.age")},
                                              PASSPHRASE);
        if (r.exit_code != 0) state.SkipWithError("age failed");
    }
}

void OurDecryptStream(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        f.remove("stream.tar");
        const int in = ::open(f.path("ours.age").c_str(), O_RDONLY);
        const int out = ::open(f.path("stream.tar").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        auto dec = age::Decryptor::open(in, pass_bytes());
        for (;;) {
            // An empty piece marks the end of the plaintext. Each piece is written out before the
            // next one is requested.
            auto piece = dec->next();
            if (!piece || piece->empty()) break;
            if (::write(out, piece->data(), piece->size()) != static_cast<ssize_t>(piece->size()))
                break;
        }
        ::fsync(out);
        ::close(in);
        ::close(out);
    }
}

void OurDecryptArchive(benchmark::State& state) {
    auto& f = fixture();
    Cancellation cancel;
    for (auto _ : state) {
        f.remove("ours.tar");
        // Two digests are involved: the archive's goes in as the expected value, and the one
        // returned must equal that of the original payload.
        auto r =
            decrypt_archive(f.path("ours.age"), f.path("ours.tar"),
                            orvel::SecretBuffer::from_text(PASSPHRASE), f.cipher_digest, cancel);
        if (!r || *r != f.payload_digest) state.SkipWithError("decrypt_archive failed");
    }
}

constexpr int ROUNDS = 5;
// One iteration repeated five times gives five separate runs, which the library can shuffle among
// the other benchmarks and take a median of; five iterations would be one block with a single
// average. Real time is needed because the tool works in a child process, whose CPU time is not
// charged to this one.
BENCHMARK(AgeToolEncrypt)
    ->Iterations(1)
    ->Repetitions(ROUNDS)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OurEncryptStream)
    ->Iterations(1)
    ->Repetitions(ROUNDS)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OurEncryptVerifiedTar)
    ->Iterations(1)
    ->Repetitions(ROUNDS)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(AgeToolDecrypt)
    ->Iterations(1)
    ->Repetitions(ROUNDS)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OurDecryptStream)
    ->Iterations(1)
    ->Repetitions(ROUNDS)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OurDecryptArchive)
    ->Iterations(1)
    ->Repetitions(ROUNDS)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Keeps the median and the best of each benchmark so the ratios can be printed at the end.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // The bare function name, without the suffixes for iterations, repeats and real time
            // that the full run name carries. The lookups in main use these bare names.
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                // The adjusted time is in the unit the benchmark was registered with. All six use
                // milliseconds, which the printed headings rely on.
                medians[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // try_emplace stores the first time and leaves an existing entry alone, so later
                // runs go through min: 900, 850 and 870 ms leave 850.
                auto [it, fresh] = best.try_emplace(name, run.GetAdjustedRealTime());
                if (!fresh) it->second = std::min(it->second, run.GetAdjustedRealTime());
            }
        }
    }
    std::map<std::string, double> medians;
    std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
    // The runs of all benchmarks are interleaved so that the machine's changing load falls on
    // ours and the tool's alike.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // The option stands before the user's arguments, so a value given on the command line for the
    // same option is parsed later and wins. The string must outlive args, which only points into
    // it.
    std::vector<char*> args{argv[0], interleave.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    fixture();
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nname                      median ms    best ms\n");
    for (const auto& [name, median] : reporter.medians) {
        std::printf("%-24s %10.0f %10.0f\n", name.c_str(), median, reporter.best[name]);
    }
    for (auto* table : {&reporter.medians, &reporter.best}) {
        auto& m = *table;
        // Prints nothing unless both names have a time, as happens when a filter on the command
        // line leaves one out. 1300 ms against 1000 ms prints 1.30, so a figure above 1 means ours
        // took longer.
        auto ratio = [&](const char* ours, const char* tool) {
            if (m.count(ours) && m.count(tool) && m[tool] > 0) {
                std::printf("%-24s %8.0f ms / %-16s %8.0f ms = %.2f\n", ours, m[ours], tool,
                            m[tool], m[ours] / m[tool]);
            }
        };
        // The loop walks over pointers to the two maps, so comparing addresses is enough to tell
        // which heading belongs to the current one.
        std::printf("\n%s wall time, ours / age tool (512 MiB, work factor 18):\n",
                    table == &reporter.medians ? "median" : "best");
        ratio("OurEncryptStream", "AgeToolEncrypt");
        ratio("OurEncryptVerifiedTar", "AgeToolEncrypt");
        ratio("OurDecryptStream", "AgeToolDecrypt");
        ratio("OurDecryptArchive", "AgeToolDecrypt");
    }
    benchmark::Shutdown();
    return 0;
}
