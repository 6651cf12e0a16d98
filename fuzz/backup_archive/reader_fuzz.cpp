// Feeds arbitrary bytes to the archive reader as a file: header parsing, the scrypt stanza and,
// for inputs that get that far, the chunk stream.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvel/backup_archive/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    static const std::uint8_t passphrase[] = {'f', 'u', 'z', 'z'};
    // A tiny bound keeps scrypt cheap for stanzas the fuzzer makes valid.
    auto reader = orvel::backup::age::Decryptor::open(fd, passphrase, 2);
    if (reader) {
        std::vector<std::uint8_t> buffer(70'000);
        for (;;) {
            auto n = reader->read(buffer);
            if (!n || *n == 0) break;
        }
    }
    close(fd);
    return 0;
}
