#pragma once
// Pieces shared by the module's sources and its tests; not part of the public interface.
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/companion_package/companion_package.hpp"
#include "orvel/companion_package/records.hpp"
#include "orvel/platform/sha256.hpp"
#include "zip_reader.hpp"

namespace companion_package {

using EntryMap = std::map<std::string, std::uint64_t>;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Archive bounds, names and entry types; the entry map or codes 1 to 5.
Result<EntryMap> inspect_archive(zip::Archive& archive);

std::optional<std::size_t> find_entry(const zip::Archive& archive, std::string_view name);

Result<std::vector<std::uint8_t>> read_limited(zip::EntryReader& reader, std::uint64_t limit,
                                               PackageError code, std::uint64_t& budget,
                                               orvel::platform::Sha256* digest);
Result<std::vector<std::uint8_t>> read_entry(zip::Archive& archive, std::string_view name,
                                             std::uint64_t limit, PackageError code,
                                             std::uint64_t& budget);
Result<std::vector<std::uint8_t>> read_hashed_entry(const zip::Archive& archive,
                                                    const ManifestFile& file, std::uint64_t limit,
                                                    std::uint64_t& budget);

// Pixel memory that the image decoders of one verification may hold at once; decoders running
// side by side wait for each other rather than add up past the limit.
class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t bytes) : available_(bytes), total_(bytes) {}
    // False when `bytes` exceeds the whole budget.
    bool acquire(std::uint64_t bytes);
    void release(std::uint64_t bytes);

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t available_;
    std::uint64_t total_;
};

Result<ImageSize> validate_image(std::string_view path, std::span<const std::uint8_t> bytes,
                                 DecodeBudget* budget);

// What the image decoders of one verification may hold together.
inline constexpr std::uint64_t decode_budget_bytes = 536'870'912;

// `workers` content files are read and checked side by side (0: one per core, at most 16); the
// outcome is the same as a walk in manifest order. The decoders share `decode_budget` bytes.
Result<VerifiedPackageWithCard> verify_archive(zip::Archive& archive,
                                               const semver::Version& app_version,
                                               const TrustStore& trust_store, bool keep_card,
                                               unsigned workers = 0,
                                               std::uint64_t decode_budget = decode_budget_bytes);

// Text helpers.
std::optional<std::u32string> decode_utf8(std::string_view text);
bool is_white_space(char32_t c);
bool is_control(char32_t c);
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline bool starts_with_bom(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
}

// JSON record helpers: exact member sets and typed access.
namespace json_rules {
using Json = nlohmann::json;
bool has_exactly(const Json& object, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional = {});
std::optional<std::string> string_of(const Json& value);
std::optional<std::uint64_t> unsigned_of(const Json& value);
std::optional<double> number_of(const Json& value);
std::optional<std::vector<std::string>> strings_of(const Json& value);
std::optional<Json> parse(std::span<const std::uint8_t> bytes);
}  // namespace json_rules

}  // namespace companion_package
