// A page's payload is outside data: bind it for every command and serialise what comes back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/common/strict_json.hpp"

namespace cd = orvel::command_dispatcher;

// Binds the same payload once per table entry and serialises either a null outcome or the binding
// error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = orvel::json::parse_strict(text);
    // Bytes the strict parser refuses still reach the binder, wrapped as a raw payload.
    cd::Payload payload =
        parsed ? cd::Payload(std::move(*parsed)) : cd::Payload(cd::RawPayload{{data, data + size}});
    for (const auto& command : cd::command_table()) {
        // The predicate answers true for every state type asked about.
        auto bound = cd::bind_arguments(command, payload, [](cd::StateType) { return true; });
        (void)cd::serialise(bound ? cd::Outcome(nullptr)
                                  : cd::Outcome(std::unexpected(bound.error())));
    }
    return 0;
}
