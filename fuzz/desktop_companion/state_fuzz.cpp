// The companion's state file is read at every start: the reader must never crash, and whatever it
// accepts must write back to a file that reads as the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/desktop_companion/desktop_companion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace dc = orvel::desktop_companion;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = dc::parse_state(text);
    if (!state) return 0;
    auto again = dc::parse_state(dc::serialise_state(*state));
    if (!again || *again != *state) std::abort();
    return 0;
}
