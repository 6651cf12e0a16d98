// A stand-in for the speech-to-text program, linked beside the tests as "whisper-cli". It checks
// its command line and the WAV it is given and "recognises" test tones: for each of the probe
// frequencies that carries a clear share of the signal it prints "Ton <f> Hz". The model file's
// text picks a behaviour: "fail" (exit 1 with a reason), "noisy" (exit 1 after some 130 KiB of
// progress redrawn with carriage returns, the reason last), "signal" (killed), "empty" (no
// output), "huge" (20 MiB of output), "hang" (never ends); anything else recognises tones.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

int refuse(const char* why) {
    std::fprintf(stderr, "whisper-cli: %s\n", why);
    return 2;
}

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::uint32_t u32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The share of the signal's energy at `frequency` (Goertzel).
double share(const std::vector<double>& x, double frequency) {
    // Block by block, so that a tone whose phase jumps still counts in full.
    const double c = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / 16000.0);
    double power = 0, energy = 0;
    for (std::size_t begin = 0; begin < x.size(); begin += 1600) {
        const std::size_t end = std::min<std::size_t>(x.size(), begin + 1600);
        double s1 = 0, s2 = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const double s0 = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
            energy += x[i] * x[i];
        }
        power += 2.0 * (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(end - begin);
    }
    return energy > 0 ? power / energy : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 || std::strcmp(argv[1], "-m") != 0 || std::strcmp(argv[3], "-f") != 0 ||
        std::strcmp(argv[5], "-l") != 0 || std::strcmp(argv[6], "de") != 0 ||
        std::strcmp(argv[7], "-nt") != 0)
        return refuse("usage: whisper-cli -m MODEL -f WAV -l de -nt");
    const std::string mode = read_all(argv[2]);
    const std::string wav = read_all(argv[4]);
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 8, "WAVEfmt ") != 0 ||
        u32(wav, 16) != 16 || u16(wav, 20) != 1 || u16(wav, 22) != 1 || u32(wav, 24) != 16000 ||
        u32(wav, 28) != 32000 || u16(wav, 32) != 2 || u16(wav, 34) != 16 ||
        wav.compare(36, 4, "data") != 0 || u32(wav, 40) != wav.size() - 44 ||
        u32(wav, 4) != wav.size() - 8)
        return refuse("not a 16 kHz mono 16-bit WAV");

    if (mode.starts_with("fail")) {
        std::fprintf(stderr, "  whisper: failed to load model\n");
        return 1;
    }
    if (mode.starts_with("noisy")) {
        for (int i = 0; i < 3000; ++i)
            std::fprintf(stderr, "Fortschritt %2d %% – Übergänge prüfen …\r", i % 100);
        std::fprintf(stderr, "\r\n\x1b[31mwhisper: Modell beschädigt, Abbruch\x1b[0m\r\n\n\n");
        return 1;
    }
    if (mode.starts_with("signal")) {
        std::fprintf(stderr, "about to crash\n");
        std::fflush(stderr);
        ::kill(::getpid(), SIGKILL);
    }
    if (mode.starts_with("empty")) return 0;
    if (mode.starts_with("hang")) {
        for (;;) ::pause();
    }
    if (mode.starts_with("huge")) {
        const std::string line(1023, 'x');
        for (int i = 0; i < 20 * 1024; ++i) std::printf("%s\n", line.c_str());
        return 0;
    }

    std::vector<double> x;
    x.reserve((wav.size() - 44) / 2);
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2)
        x.push_back(static_cast<std::int16_t>(u16(wav, at)) / 32768.0);
    for (double frequency : {440.0, 1000.0, 3000.0}) {
        if (share(x, frequency) > 0.1) std::printf("Ton %.0f Hz\n", frequency);
    }
    return 0;
}
