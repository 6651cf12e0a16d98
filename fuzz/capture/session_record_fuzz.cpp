// The session record reader takes whatever lies in "session.json": it must never crash, and a
// record it accepts and that passes the descriptor rules must write back and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/capture/capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace capture = orvel::capture;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto session = capture::parse_session(text);
    if (!session || !capture::validate_session_descriptor(*session)) return 0;
    auto again = capture::serialise_session(*session);
    if (!again) std::abort();
    auto reread = capture::parse_session(*again);
    if (!reread || reread->config != session->config || reread->state != session->state ||
        reread->transcript_path != session->transcript_path ||
        reread->system_first_pts != session->system_first_pts ||
        reread->microphone_first_pts != session->microphone_first_pts)
        std::abort();
    return 0;
}
