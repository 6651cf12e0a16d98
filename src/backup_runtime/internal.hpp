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
std::optional<std::uint64_t> unsigned_of(const Json& value);
// The strict reader (duplicate keys refused), keys kept in the order written; any failure is
// "invalid_json".
Result<Json> parse_record(std::string_view text);
// The entry exists when looked at without following a link.
bool entry_exists(const std::string& path);

// Records in the control directory that the restore `id` builds a tree beside the data root, before
// the worker builds it, so that what it leaves can be told apart from another data root's.
Result<void> mark_staged(const std::string& control_dir, const std::string& id);
// Best effort, for an operation that ended: its work folder, and with `trees` the trees of a
// restore this control directory knows (never those of a pending journal).
void sweep_operation(const std::string& work_root, backup::RestoreControl* control,
                     const std::string& id, bool trees) noexcept;
// Best effort, at start-up: every work folder but a halted restore's (which loses only its
// plaintext), and the trees of every finished restore this control directory knows.
void sweep_at_start(const std::string& work_root, backup::RestoreControl* control) noexcept;

inline constexpr std::string_view kLifecycleFile = "lifecycle.json";
inline constexpr std::string_view kSuccessFile = "backup-success.json";
inline constexpr std::string_view kInventoryFile = "inventory.json";
inline constexpr std::uint64_t kInventoryLimit = 16u << 20;

}  // namespace orvel::backup_runtime::detail
