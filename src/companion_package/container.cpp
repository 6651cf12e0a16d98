/*
 * Decides whether a companion package may be accepted: it checks publisher keys, archive
 * structure, entry paths, the manifest and the set of files a package must carry. Data starts in
 * inspect_archive, which opens the entries and returns a map of names to sizes; validate_inventory
 * later compares that map with the manifest's file list. The manifest is turned into a struct by
 * parse_json and judged by validate_manifest, whose uniqueness and naming checks the later steps
 * lean on. Contents are pulled through read_limited, which charges bytes to a budget owned by the
 * caller. Failures come back as PackageError values, and the first failing check decides which one
 * is reported.
 */
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "internal.hpp"
#include "orvel/common/hex.hpp"
#include "orvel/common/strict_json.hpp"

namespace companion_package {

// For each theme, validate_content_paths requires one chat and one chibi image per name here, so
// adding a name makes packages without that image invalid. The array size must equal the number of
// names: a surplus slot would be an empty view and would demand a file called "chat/.webp".
const std::array<std::string_view, 42> expressions = {
    "amused",   "angry",     "annoyed",  "amazed",   "apologetic", "comforting", "concerned",
    "confused", "crying",    "curious",  "deadpan",  "despair",    "determined", "embarrassed",
    "flirty",   "flustered", "grateful", "greeting", "horror",     "joyful",     "laughing",
    "love",     "loving",    "nauseous", "nervous",  "neutral",    "pouty",      "proud",
    "rage",     "relieved",  "sad",      "scared",   "sceptical",  "shy",        "sleeping",
    "sleepy",   "sly",       "smug",     "soft",     "surprised",  "teasing",    "thinking"};
// A locale is optional in a package, but once present it needs both compact.md and voice.md; a
// folder for a locale outside this list is refused as invalid content.
const std::array<std::string_view, 6> persona_locales = {"de", "es", "fr", "it", "nl", "pt-pt"};
// Complete file names under a theme's background folder. They may be absent, unlike
// background.jpg, which every theme must have.
const std::array<std::string_view, 6> optional_layer_files = {
    "middleground.webp", "middleground.jpg", "middleground.jpeg",
    "foreground.webp",   "foreground.jpg",   "foreground.jpeg"};

namespace {

constexpr std::string_view manifest_name = "manifest.json";
constexpr std::string_view signature_name = "signature.ed25519";
constexpr std::string_view locale_prefix = "companion/persona/locales/";
constexpr std::size_t chunk = 65536;

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

// True for an empty string, so callers must check the length as well.
bool is_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The texts are indexed by the numeric error code, so their order has to follow the enum. A code
// past the end gives an empty view; the others point at static literals and stay valid for the
// life of the program.
std::string_view error_text(PackageError error) {
    static constexpr std::array<std::string_view, package_error_count> texts = {
        "PACKAGE_INVALID_EXTENSION", "PACKAGE_INVALID_ARCHIVE",
        "PACKAGE_ARCHIVE_LIMIT",     "PACKAGE_UNSAFE_PATH",
        "PACKAGE_UNSUPPORTED_ENTRY", "PACKAGE_DUPLICATE_PATH",
        "PACKAGE_INVALID_MANIFEST",  "PACKAGE_UNKNOWN_PUBLISHER",
        "PACKAGE_INVALID_SIGNATURE", "PACKAGE_INVALID_INVENTORY",
        "PACKAGE_HASH_MISMATCH",     "PACKAGE_INVALID_CONTENT",
        "PACKAGE_INVALID_METADATA",  "PACKAGE_INVALID_THEME",
        "PACKAGE_INVALID_IMAGE",     "PACKAGE_INCOMPATIBLE_APP_VERSION"};
    const auto index = error_code(error);
    return index < texts.size() ? texts[index] : std::string_view{};
}

namespace {

// Owning the OpenSSL objects through deleters lets the arithmetic below return early at any step
// without leaking.
struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// RFC 8032 point decoding: y below p, and (y^2 - 1) / (d y^2 + 1) a square (zero only with a
// clear sign bit).
bool decodes_as_ed25519_point(const Ed25519PublicKey& key) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    std::array<std::uint8_t, 32> big_endian{};
    // The key is little-endian while BN_bin2bn reads big-endian. After the reversal the top bit of
    // byte 0 is the sign of x and must be cleared before y is compared with p: a last key byte of
    // 0x81 gives sign = true and leaves 0x01 as the high byte of y.
    std::reverse_copy(key.begin(), key.end(), big_endian.begin());
    const bool sign = (big_endian[0] & 0x80) != 0;
    big_endian[0] &= 0x7F;
    Bn p(BN_new()), y(BN_new()), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()),
        e(BN_new()), one(BN_new());
    // A failed allocation or calculation returns false just as a bad key does, so callers cannot
    // tell the two apart.
    if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one) return false;
    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19) || !BN_one(one.get())) return false;
    // Values of y from p upwards are second spellings of smaller numbers (p itself would mean 0),
    // so they are refused instead of reduced.
    if (!BN_bin2bn(big_endian.data(), 32, y.get()) || BN_cmp(y.get(), p.get()) >= 0) return false;
    // Here t holds the inverse of 121666, d becomes 121665 times that inverse, and the subtraction
    // from p supplies the minus sign. Afterwards t is free for reuse.
    if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) ||
        !BN_set_word(d.get(), 121665) ||
        !BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) ||
        !BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()))
        return false;
    // Now t is y squared, u the numerator and v the denominator. Since there is no plain division
    // modulo p, v is replaced by its inverse and multiplied by u to give x squared.
    if (!BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) ||
        !BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) ||
        !BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) ||
        !BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get()))
        return false;
    // When x is 0 there is no negative counterpart, so a set sign bit has no meaning. Zero also
    // has to be handled before the power test below, which yields 0 for it and not 1.
    if (BN_is_zero(x2.get())) return !sign;
    // Euler's criterion: raising x squared to (p - 1) / 2 gives 1 for a nonzero square and p - 1
    // otherwise. With p = 13 the exponent is 6: 4 gives 1 and is a square, 2 gives 12 and is not.
    // The root itself is never needed.
    if (!BN_sub(e.get(), p.get(), one.get()) || !BN_rshift1(e.get(), e.get()) ||
        !BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get()))
        return false;
    return BN_is_one(t.get());
}

}  // namespace

// Returns false both for a key that is not a curve point and for an id already present; in the
// second case the stored key stays as it was, so an id cannot be rebound by adding it again.
bool TrustStore::add(std::string key_id, const Ed25519PublicKey& key) {
    if (!decodes_as_ed25519_point(key)) return false;
    return keys_.emplace(std::move(key_id), key).second;
}

// Gives null for an unknown id. The pointer refers to the key inside the store, so it must not
// outlive the store.
const Ed25519PublicKey* TrustStore::find(std::string_view key_id) const {
    const auto it = keys_.find(key_id);
    return it == keys_.end() ? nullptr : &it->second;
}

// ---- Path rules -----------------------------------------------------------------------------

bool safe_archive_path(std::string_view path) {
    if (path.empty()) return false;
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative
    // and pass the comparison.
    for (char c : path)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    for (char c : path)
        if (c == '\0' || c == '\\') return false;
    if (path.front() == '/') return false;
    // With upper case refused, two accepted names can never differ in case alone, so the
    // exact-match duplicate check is enough even for a file system that ignores case.
    for (char c : path)
        if (c >= 'A' && c <= 'Z') return false;
    std::size_t start = 0;
    // Checks the path one component at a time. "a//b" and "a/" both produce an empty component and
    // fail, so a trailing slash is refused too; "a/../b" fails on its second component.
    while (true) {
        const auto slash = path.find('/', start);
        const auto part =
            path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Accepts a lower-case version 4 UUID: dashes at 8, 13, 18 and 23, the version digit 4 at index 14
// and a variant digit of 8, 9, a or b at index 19. For example,
// 00000000-0000-4000-8000-000000000000 passes, while the same text with a 1 in place of the 4
// fails.
bool valid_companion_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (i == 14) {
            if (c != '4') return false;
        } else if (i == 19) {
            if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Also applied to theme ids, which become folder names in validate_content_paths. As slashes and
// dots are not allowed, an id stays a single path component. "a_1" passes; "_a" fails on its first
// character.
bool valid_key_id(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(text.front())) return false;
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

// The type follows from the extension alone, not from the content. No value means the extension is
// not permitted, and validate_manifest then refuses the file.
std::optional<std::string_view> expected_mime(std::string_view path) {
    if (ends_with(path, ".json")) return "application/json";
    if (ends_with(path, ".md")) return "text/markdown";
    if (ends_with(path, ".webp")) return "image/webp";
    if (ends_with(path, ".jpg") || ends_with(path, ".jpeg")) return "image/jpeg";
    return std::nullopt;
}

bool is_image_path(std::string_view path) {
    const auto mime = expected_mime(path);
    return mime && (*mime == "image/webp" || *mime == "image/jpeg");
}

// Returns the bare file name as a view into the argument, so the caller's string must stay alive.
// "companion/persona/locales/de/voice.md" gives "voice.md"; a deeper path such as "de/x/voice.md"
// leaves "x/voice.md" and matches nothing.
std::optional<std::string_view> persona_locale_file(std::string_view path) {
    if (!path.starts_with(locale_prefix)) return std::nullopt;
    const auto rest = path.substr(locale_prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto locale = rest.substr(0, slash);
    if (std::find(persona_locales.begin(), persona_locales.end(), locale) == persona_locales.end())
        return std::nullopt;
    const auto file = rest.substr(slash + 1);
    if (file == "voice.md" || file == "compact.md") return file;
    return std::nullopt;
}

// The order of tests matters: the card is matched first so that its 2 MiB limit applies whatever
// its extension, ahead of the 20 MiB image limit. Paths that match no rule get 1 MiB.
std::uint64_t content_limit(std::string_view path) {
    if (path == card_path) return 0x200000;
    if (is_image_path(path)) return 0x1400000;
    if (path == "companion/persona/core.md") return 0x40000;
    if (ends_with(path, "/appearance.md")) return 0x8000;
    const auto locale_file = persona_locale_file(path);
    if (path == "companion/persona/compact.md" || path == "companion/persona/voice.md" ||
        locale_file)
        return 0x2000;
    return 0x100000;
}

// ---- Archive inspection and bounded readers -------------------------------------------------

Result<EntryMap> inspect_archive(zip::Archive& archive) {
    // The recorded count is tested before the loop, so an oversized archive is refused without
    // opening its entries.
    if (archive.recorded_count() > max_entries) return std::unexpected(PackageError::ArchiveLimit);
    EntryMap map;
    std::uint64_t uncompressed = 0;
    std::uint64_t compressed = 0;
    for (std::size_t i = 0; i < archive.entries().size(); ++i) {
        // Opening here is what later allows read_hashed_entry to work on a const archive; that
        // function refuses entries that were not opened.
        if (!archive.open_entry(i)) return std::unexpected(PackageError::InvalidArchive);
        const auto& e = archive.entries()[i];
        if (!safe_archive_path(e.name)) return std::unexpected(PackageError::UnsafePath);
        // The mask covers the Unix file type bits except the one a regular file has. Mode 0100644
        // gives 0 and passes; a symbolic link, 0120777, leaves 0020000 and is refused. A name
        // ending in a slash has already failed the path rule with UnsafePath.
        if (e.is_directory() || (e.records_unix_mode() && (e.unix_mode() & 0070000u) != 0))
            return std::unexpected(PackageError::UnsupportedEntry);
        if (!map.emplace(e.name, e.uncompressed_size).second)
            return std::unexpected(PackageError::DuplicatePath);
        // The sizes come from the archive, so a sum that wrapped round could slip under the total
        // limit; an overflow counts as exceeding it.
        if (__builtin_add_overflow(uncompressed, e.uncompressed_size, &uncompressed) ||
            __builtin_add_overflow(compressed, e.compressed_size, &compressed))
            return std::unexpected(PackageError::ArchiveLimit);
    }
    if (uncompressed > max_uncompressed_total) return std::unexpected(PackageError::ArchiveLimit);
    if (uncompressed > 0 && compressed == 0) return std::unexpected(PackageError::ArchiveLimit);
    std::uint64_t ratio_bound = 0;
    // At most 100 bytes out for each byte in, over the whole archive: 1,000 compressed bytes allow
    // up to 100,000. If the product overflows, the bound exceeds what a 64-bit total can hold, so
    // there is nothing left to compare.
    if (!__builtin_mul_overflow(compressed, std::uint64_t{100}, &ratio_bound) &&
        uncompressed > ratio_bound)
        return std::unexpected(PackageError::ArchiveLimit);
    return map;
}

std::optional<std::size_t> find_entry(const zip::Archive& archive, std::string_view name) {
    return archive.find(name);
}

// Reads to the end of the entry. Exceeding the limit, a read error or a digest failure returns the
// caller's code, while running out of budget returns ArchiveLimit. The budget is reduced as bytes
// arrive and is not given back on failure. The digest may be null; otherwise it sees exactly the
// bytes that are kept, and the caller finishes it.
Result<std::vector<std::uint8_t>> read_limited(zip::EntryReader& reader, std::uint64_t limit,
                                               PackageError code, std::uint64_t& budget,
                                               orvel::platform::Sha256* digest) {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, chunk)));
    std::uint64_t total = 0;
    while (true) {
        const std::uint64_t remaining = total > limit ? 0 : limit - total;
        // Asks for one byte more than the limit allows, so an entry that is too long is noticed
        // instead of being cut off. With a limit of 100 the first request is 101 bytes; after 100
        // arrive the next asks for 1, where none means the end and one makes the total 101 and
        // fails.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk - 1)) + 1;
        // Read straight into the output's tail; the buffer grows geometrically up to the limit.
        const std::size_t old_size = out.size();
        out.resize(old_size + want);
        const auto got = reader.read({out.data() + old_size, want});
        if (!got) return std::unexpected(code);
        // Trims the tail to what was really read; without this, zero bytes from the resize would
        // remain in the output after a short read.
        out.resize(old_size + *got);
        if (*got == 0) return out;
        if (*got > budget) return std::unexpected(PackageError::ArchiveLimit);
        budget -= *got;
        total += *got;
        if (total > limit) return std::unexpected(code);
        if (digest) {
            digest->update(std::span<const std::uint8_t>(out.data() + old_size, *got));
            if (!digest->ok()) return std::unexpected(code);
        }
    }
}

Result<std::vector<std::uint8_t>> read_entry(zip::Archive& archive, std::string_view name,
                                             std::uint64_t limit, PackageError code,
                                             std::uint64_t& budget) {
    const auto index = find_entry(archive, name);
    if (!index || !archive.open_entry(*index)) return std::unexpected(code);
    // Refuses on the recorded size before decompressing anything. read_limited still enforces the
    // limit, because the real length may differ from the recorded one.
    if (archive.entries()[*index].uncompressed_size > limit) return std::unexpected(code);
    auto reader = archive.reader(*index);
    return read_limited(reader, limit, code, budget, nullptr);
}

// Compares the entry with its manifest record: first the size, then the SHA-256 of the bytes as
// they are read. The budget is a plain integer changed without locking, so calls running at the
// same time each need their own.
Result<std::vector<std::uint8_t>> read_hashed_entry(const zip::Archive& archive,
                                                    const ManifestFile& file, std::uint64_t limit,
                                                    std::uint64_t& budget) {
    // Entries were opened by the inspection; this reader may run on several threads at once.
    const auto index = find_entry(archive, file.path);
    if (!index || !archive.entries()[*index].opened)
        return std::unexpected(PackageError::InvalidInventory);
    const std::uint64_t recorded = archive.entries()[*index].uncompressed_size;
    if (recorded > limit || recorded != file.bytes)
        return std::unexpected(PackageError::InvalidInventory);
    orvel::platform::Sha256 digest;
    if (!digest.ok()) return std::unexpected(PackageError::InvalidContent);
    auto reader = archive.reader(*index);
    // The recorded size serves as the limit, so an entry that unpacks to more fails inside
    // read_limited with InvalidContent; one that ends early is caught by the size comparison below
    // and reported as HashMismatch.
    auto bytes = read_limited(reader, recorded, PackageError::InvalidContent, budget, &digest);
    if (!bytes) return bytes;
    if (bytes->size() != recorded) return std::unexpected(PackageError::HashMismatch);
    const auto md = digest.finish();
    if (!md) return std::unexpected(PackageError::HashMismatch);
    if (file.sha256.size() != 64 || orvel::hex_lower(*md) != file.sha256)
        return std::unexpected(PackageError::HashMismatch);
    return bytes;
}

// ---- JSON record helpers ---------------------------------------------------------------------

namespace json_rules {

// An unknown key fails the check just as a missing one does, so adding a field to a record means
// listing it here first. Keys in the optional list may be absent.
bool has_exactly(const Json& object, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional) {
    if (!object.is_object()) return false;
    for (auto key : required)
        if (!object.contains(key)) return false;
    for (const auto& [key, value] : object.items()) {
        const bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                           std::find(optional.begin(), optional.end(), key) != optional.end();
        if (!known) return false;
    }
    return true;
}

std::optional<std::string> string_of(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// Also takes non-negative values held as signed integers. Negative numbers and floating-point
// values, 3.0 included, give no value.
std::optional<std::uint64_t> unsigned_of(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<double> number_of(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

// One element that is not a string rejects the whole array; an empty array gives an empty vector.
std::optional<std::vector<std::string>> strings_of(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<Json> parse(std::span<const std::uint8_t> bytes) {
    auto parsed = orvel::json::parse_strict(as_text(bytes));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace json_rules

// ---- Manifest --------------------------------------------------------------------------------

namespace {

// The range test comes before the narrowing: 257 would otherwise become 1 and pass as the
// supported schema version.
std::optional<std::uint8_t> schema_of(const json_rules::Json& value) {
    const auto n = json_rules::unsigned_of(value);
    if (!n || *n > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}

// Checks shape and types only; whether the values make sense is left to validate_manifest. Each
// has_exactly call must precede the lookups on the same object, since they rely on the keys being
// present.
std::optional<Manifest> read_manifest(const json_rules::Json& j) {
    using namespace json_rules;
    if (!has_exactly(
            j, {"schema_version", "package_id", "companion_id", "version", "minimum_app_version",
                "publisher", "default_theme_id", "themes", "slot_defaults", "files"}))
        return std::nullopt;
    Manifest m;
    const auto schema = schema_of(j["schema_version"]);
    auto package_id = string_of(j["package_id"]);
    auto companion_id = string_of(j["companion_id"]);
    auto version = string_of(j["version"]);
    auto minimum = string_of(j["minimum_app_version"]);
    auto default_theme = string_of(j["default_theme_id"]);
    auto themes = strings_of(j["themes"]);
    if (!schema || !package_id || !companion_id || !version || !minimum || !default_theme ||
        !themes)
        return std::nullopt;
    m.schema_version = *schema;
    m.package_id = std::move(*package_id);
    m.companion_id = std::move(*companion_id);
    m.version = std::move(*version);
    m.minimum_app_version = std::move(*minimum);
    m.default_theme_id = std::move(*default_theme);
    m.themes = std::move(*themes);

    const auto& publisher = j["publisher"];
    if (!has_exactly(publisher, {"name", "key_id"})) return std::nullopt;
    auto publisher_name = string_of(publisher["name"]);
    auto key_id = string_of(publisher["key_id"]);
    if (!publisher_name || !key_id) return std::nullopt;
    m.publisher = {std::move(*publisher_name), std::move(*key_id)};

    const auto& slots = j["slot_defaults"];
    if (!has_exactly(slots, {"weekday_day", "weekend_day", "night"})) return std::nullopt;
    auto weekday = string_of(slots["weekday_day"]);
    auto weekend = string_of(slots["weekend_day"]);
    auto night = string_of(slots["night"]);
    if (!weekday || !weekend || !night) return std::nullopt;
    // Filled by position from three strings, so reordering the fields of the struct would swap the
    // slots without a compile error. The same holds for publisher and the file records.
    m.slot_defaults = {std::move(*weekday), std::move(*weekend), std::move(*night)};

    const auto& files = j["files"];
    if (!files.is_array()) return std::nullopt;
    m.files.reserve(files.size());
    for (const auto& f : files) {
        if (!has_exactly(f, {"path", "mime", "bytes", "sha256"})) return std::nullopt;
        auto path = string_of(f["path"]);
        auto mime = string_of(f["mime"]);
        auto bytes = unsigned_of(f["bytes"]);
        auto sha = string_of(f["sha256"]);
        if (!path || !mime || !bytes || !sha) return std::nullopt;
        m.files.push_back({std::move(*path), std::move(*mime), *bytes, std::move(*sha)});
    }
    return m;
}

}  // namespace

// Malformed JSON and a wrong record shape both end as InvalidManifest.
template <>
Result<Manifest> parse_json<Manifest>(std::span<const std::uint8_t> bytes) {
    auto j = json_rules::parse(bytes);
    if (!j) return std::unexpected(PackageError::InvalidManifest);
    auto m = read_manifest(*j);
    if (!m) return std::unexpected(PackageError::InvalidManifest);
    return std::move(*m);
}

// Judges the parsed values against fixed rules and the running app's version. The order decides
// the error: a package needing a newer app reports IncompatibleAppVersion even if its themes or
// files are also wrong, but a malformed id or version before that point reports InvalidManifest.
Status validate_manifest(const Manifest& m, const semver::Version& app_version) {
    const auto bad = std::unexpected(PackageError::InvalidManifest);
    if (m.schema_version != 1) return bad;
    if (!valid_companion_id(m.companion_id)) return bad;
    if (m.package_id != std::string(package_id_prefix) + m.companion_id) return bad;
    if (!visible_text(m.publisher.name, 160)) return bad;
    if (!valid_key_id(m.publisher.key_id)) return bad;
    if (!semver::parse(m.version)) return bad;
    const auto minimum = semver::parse(m.minimum_app_version);
    if (!minimum) return bad;
    static const semver::Version floor{0, 6, 0, {}, {}};
    if (*minimum < floor) return bad;
    if (*minimum > app_version) return std::unexpected(PackageError::IncompatibleAppVersion);
    if (m.themes.empty()) return bad;
    // The set holds views into the manifest's own strings, which avoids copies and is sound
    // because the manifest outlives the call. It rejects repeated themes and then answers the
    // lookups for the default and slot themes.
    std::set<std::string_view> themes;
    for (const auto& t : m.themes)
        if (!themes.insert(t).second) return bad;
    if (!themes.contains("standard")) return bad;
    for (const auto& t : m.themes)
        if (!valid_key_id(t)) return bad;
    for (const auto* id : {&m.default_theme_id, &m.slot_defaults.weekday_day,
                           &m.slot_defaults.weekend_day, &m.slot_defaults.night})
        if (!themes.contains(*id)) return bad;
    if (m.files.empty()) return std::unexpected(PackageError::InvalidInventory);
    std::set<std::string_view> paths;
    for (const auto& f : m.files) {
        // The manifest and signature must not list themselves: validate_inventory counts those two
        // entries separately from the listed files.
        if (!safe_archive_path(f.path) || f.path == signature_name || f.path == manifest_name)
            return std::unexpected(PackageError::InvalidInventory);
        if (f.sha256.size() != 64 || !is_lower_hex(f.sha256))
            return std::unexpected(PackageError::InvalidInventory);
        const auto mime = expected_mime(f.path);
        if (!mime || *mime != f.mime) return std::unexpected(PackageError::InvalidInventory);
        if (!paths.insert(f.path).second) return std::unexpected(PackageError::InvalidInventory);
    }
    return {};
}

// Demands that archive and manifest name the same files, apart from the manifest and signature
// entries. Sizes of ordinary files are not compared here; read_hashed_entry does that.
Status validate_inventory(const std::vector<ManifestFile>& files, const EntryMap& entry_map) {
    const auto bad = std::unexpected(PackageError::InvalidInventory);
    const auto manifest = entry_map.find(std::string(manifest_name));
    const auto signature = entry_map.find(std::string(signature_name));
    if (manifest == entry_map.end() || signature == entry_map.end()) return bad;
    std::set<std::string_view> listed;
    for (const auto& f : files) listed.insert(f.path);
    // Both special entries were found above, so the subtraction cannot wrap. Equal counts plus
    // every archive entry being listed proves the sets equal: with 5 entries there must be 3
    // distinct listed paths, and a listed file absent from the archive cannot hide.
    if (listed.size() != entry_map.size() - 2) return bad;
    for (const auto& [name, size] : entry_map) {
        if (name == manifest_name || name == signature_name) continue;
        if (!listed.contains(name)) return bad;
    }
    if (manifest->second > manifest_limit || signature->second != signature_bytes) return bad;
    return {};
}

// Works in two passes: first every path must be one that is allowed, then every required path must
// be there. With one theme the smallest valid set is 92 files: 5 fixed ones, 3 for the theme and
// 42 images of each of the two kinds.
Status validate_content_paths(const std::map<std::string, const ManifestFile*>& files_by_path,
                              const std::vector<std::string>& themes) {
    const auto bad = std::unexpected(PackageError::InvalidContent);
    // Order matters: the required check below covers the first five, which leaves interests.json,
    // the last, allowed but optional.
    static constexpr std::array<std::string_view, 6> fixed = {"companion/meta.json",
                                                              "companion/persona/core.md",
                                                              "companion/persona/compact.md",
                                                              "companion/persona/voice.md",
                                                              card_path,
                                                              "companion/persona/interests.json"};
    auto theme_path_allowed = [](std::string_view rest) {
        if (rest == "appearance.md" || rest == "theme.json" || rest == "background/background.jpg")
            return true;
        if (rest.starts_with("background/")) {
            const auto name = rest.substr(11);
            return std::find(optional_layer_files.begin(), optional_layer_files.end(), name) !=
                   optional_layer_files.end();
        }
        for (std::string_view kind : {"chat/", "chibi/"}) {
            if (!rest.starts_with(kind) || !rest.ends_with(".webp")) continue;
            // Cuts out the expression name between the folder and the five characters of ".webp":
            // "chat/sly.webp" has 13 characters, and 13 - 5 - 5 leaves "sly". The folder ends in a
            // slash, which ".webp" lacks, so the two cannot overlap and the length cannot wrap.
            const auto e = rest.substr(kind.size(), rest.size() - kind.size() - 5);
            if (std::find(expressions.begin(), expressions.end(), e) != expressions.end())
                return true;
        }
        return false;
    };
    for (const auto& [path, file] : files_by_path) {
        std::string_view p = path;
        if (std::find(fixed.begin(), fixed.end(), p) != fixed.end()) continue;
        if (persona_locale_file(p)) continue;
        bool allowed = false;
        for (const auto& theme : themes) {
            const std::string prefix = "themes/" + theme + "/";
            if (p.starts_with(prefix) && theme_path_allowed(p.substr(prefix.size()))) {
                allowed = true;
                break;
            }
        }
        if (!allowed) return bad;
    }
    for (std::size_t i = 0; i < 5; ++i)
        if (!files_by_path.contains(std::string(fixed[i]))) return bad;
    for (auto locale : persona_locales) {
        const std::string base = std::string(locale_prefix) + std::string(locale) + "/";
        // Comparing the two answers accepts a locale with both files or with neither, and refuses
        // one with only half of the pair.
        if (files_by_path.contains(base + "compact.md") !=
            files_by_path.contains(base + "voice.md"))
            return bad;
    }
    for (const auto& theme : themes) {
        const std::string prefix = "themes/" + theme + "/";
        for (std::string_view rest : {"appearance.md", "theme.json", "background/background.jpg"})
            if (!files_by_path.contains(prefix + std::string(rest))) return bad;
        for (auto e : expressions) {
            if (!files_by_path.contains(prefix + "chat/" + std::string(e) + ".webp")) return bad;
            if (!files_by_path.contains(prefix + "chibi/" + std::string(e) + ".webp")) return bad;
        }
    }
    return {};
}

}  // namespace companion_package
