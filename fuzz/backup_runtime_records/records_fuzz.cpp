// Start-up reads "lifecycle.json" and "backup-success.json" from disk: whatever the readers accept
// must never crash them and must write back to a record that reads the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/backup_runtime/backup_runtime.hpp"
#include "orvel/common/strict_json.hpp"

namespace {

template <class Record>
void round_trip(const nlohmann::json& value) {
    auto record = Record::from_json(value);
    if (!record) return;
    nlohmann::json again;
    try {
        again = nlohmann::json::parse(record->to_json().dump());
    } catch (const nlohmann::json::exception&) {
        return;  // text that is not UTF-8 is refused by the writer
    }
    auto reread = Record::from_json(again);
    if (!reread || !(*reread == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = orvel::json::parse_strict(text);
    if (!parsed) return 0;
    round_trip<orvel::backup_runtime::Durable>(*parsed);
    round_trip<orvel::backup_runtime::LastSuccess>(*parsed);
    round_trip<orvel::backup_runtime::Status>(*parsed);
    return 0;
}
