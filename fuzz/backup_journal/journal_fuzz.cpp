// The journal reader takes whatever lies in "restore.json": it must never crash, and whatever it
// accepts must write back to exactly the same journal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/backup/restore_control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto journal = orvel::backup::decode_envelope(text);
    if (!journal) return 0;
    auto again = orvel::backup::encode_envelope(*journal);
    if (!again) std::abort();
    auto reread = orvel::backup::decode_envelope(*again);
    if (!reread || *reread != *journal) std::abort();
    return 0;
}
