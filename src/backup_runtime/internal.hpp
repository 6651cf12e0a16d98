#pragma once
// Pieces shared by the runtime's implementation files and the flows built on it; not part of the
// module's interface.
#include <optional>
#include <string_view>

#include "orvel/backup_runtime/backup_runtime.hpp"
#include "orvel/common/strict_json.hpp"

namespace orvel::backup_runtime::detail {

// A JSON integer that is not negative; floats never count.
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value);
// The strict reader (duplicate keys refused); any failure is "invalid_json".
Result<nlohmann::json> parse_record(std::string_view text);
// The entry exists when looked at without following a link.
bool entry_exists(const std::string& path);

inline constexpr std::string_view kLifecycleFile = "lifecycle.json";
inline constexpr std::string_view kSuccessFile = "backup-success.json";
inline constexpr std::string_view kInventoryFile = "inventory.json";
inline constexpr std::uint64_t kInventoryLimit = 16u << 20;

}  // namespace orvel::backup_runtime::detail
