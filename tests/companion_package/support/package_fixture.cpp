/*
 * Turns a set of content files and a manifest into the bytes of a signed ZIP package, and can
 * refresh such bytes after they were altered. The valid package supplies files and manifest;
 * building lists the files with their digests, dumps the manifest once, signs that text and hands
 * the entries to the ZIP writer. Resigning works the other way round: it opens finished bytes and
 * patches digests, signature and checksums in place, in that dependency order. Signing and the
 * public key both start from one fixed seed, so a signature made here matches the key in the test
 * trust store.
 */
#include "package_fixture.hpp"

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <openssl/evp.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "orvel/common/hex.hpp"
#include "zip_reader.hpp"

namespace companion_package::testing {
namespace {

// Writes the low 16 bits, low byte first, as ZIP headers need. Higher bits are dropped: 0x12345 is
// written as 45 23.
void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Overwrites four bytes that already exist, low byte first. The caller must make sure that at + 3
// lies inside the buffer; nothing grows here.
void patch32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Compresses in a single call, so the output buffer has to be large enough from the start.
Bytes raw_deflate(const Bytes& data, int level) {
    z_stream s{};
    // Negative window bits select a bare deflate stream without zlib header and checksum, which is
    // the form ZIP method 8 expects.
    if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the worst case size for this stream, so one Z_FINISH call can complete
    // even when the data does not shrink.
    Bytes out(deflateBound(&s, data.size()) + 16);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&s, Z_FINISH);
    // total_out is read before deflateEnd releases the stream; it cuts the buffer down to the
    // bytes really written.
    out.resize(s.total_out);
    deflateEnd(&s);
    // Checked after deflateEnd so that the stream state is freed on the failing path too.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::uint32_t crc_of(std::span<const std::uint8_t> data) {
    // The inner call with a null buffer returns the start value of the checksum. crc32_z takes a
    // size_t length, so the size needs no narrowing.
    return static_cast<std::uint32_t>(crc32_z(crc32(0, nullptr, 0), data.data(), data.size()));
}

// Seed of the test key; any fixed 32 bytes will do.
constexpr std::uint8_t test_seed[32] = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

// Deleters that let unique_ptr release OpenSSL objects through their own free functions, also when
// an exception leaves the scope.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Builds the same key pair on each call because the seed is constant. The pointer is null when
// OpenSSL fails, so callers test it before use.
std::unique_ptr<EVP_PKEY, PkeyFree> test_private_key() {
    return std::unique_ptr<EVP_PKEY, PkeyFree>(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, test_seed, sizeof test_seed));
}

}  // namespace

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Writes header and body of each entry to the output and collects the central directory in a
// second buffer, which is appended last because it refers back to the local offsets. Sizes and
// offsets are 32 bits wide; no ZIP64 records are written.
Bytes write_zip(const std::vector<ZipEntrySpec>& entries, const ZipOptions& options) {
    Bytes out;
    Bytes directory;
    std::vector<std::uint32_t> local_offsets;
    std::size_t written = 0;
    // Adds one directory record. It also counts, so that aliases, which have no body of their own,
    // are included in the end record's total.
    auto central = [&](const ZipEntrySpec& e, std::uint32_t crc, std::uint32_t csize,
                       std::uint32_t usize, std::uint32_t offset) {
        put32(directory, 0x02014b50);
        put16(directory, e.made_by);
        put16(directory, 20);
        // Bit 3 (value 8) tells a reader that checksum and sizes follow the data. The local header
        // sets the same bit.
        put16(directory, e.flags | (e.data_descriptor ? 8u : 0u));
        put16(directory, e.method);
        put16(directory, 0);
        put16(directory, 0x21);  // 1980-01-01
        put32(directory, crc);
        put32(directory, csize);
        put32(directory, usize);
        put16(directory, static_cast<std::uint32_t>(e.name.size()));
        // Four empty fields: extra length, comment length, disk number and internal attributes.
        // They must be present, since the fields after them are found by position.
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, e.external_attributes);
        put32(directory, offset);
        directory.insert(directory.end(), e.name.begin(), e.name.end());
        ++written;
    };
    // Checksum, compressed and uncompressed size as recorded for each entry, overrides included,
    // so that an alias can repeat them exactly.
    std::vector<std::array<std::uint32_t, 3>> recorded;
    for (const auto& e : entries) {
        // Given compressed bytes win, then method 8 deflates, and any other method copies the
        // data. Ten bytes with method 99 are therefore stored as the same ten bytes under that
        // number.
        Bytes body = e.compressed_data ? *e.compressed_data
                     : e.method == 8   ? raw_deflate(e.data, e.deflate_level)
                                       : e.data;
        // The checksum covers the uncompressed data, even when compressed_data replaces the body.
        // The two can thus disagree on purpose unless crc32 is set to match.
        const std::uint32_t crc = e.crc32.value_or(crc_of(e.data));
        const std::uint32_t csize =
            e.recorded_compressed.value_or(static_cast<std::uint32_t>(body.size()));
        const std::uint32_t usize =
            e.recorded_uncompressed.value_or(static_cast<std::uint32_t>(e.data.size()));
        // Taken before the header is written, so it points at the header's signature and not at
        // the body.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::string& local_name = e.local_name ? *e.local_name : e.name;
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags | (e.data_descriptor ? 8u : 0u));
        put16(out, e.local_method.value_or(e.method));
        put16(out, 0);
        put16(out, 0x21);
        // With a descriptor the local header carries zeros; the real values come after the body
        // and in the central directory.
        put32(out, e.data_descriptor ? 0 : crc);
        put32(out, e.data_descriptor ? 0 : csize);
        put32(out, e.data_descriptor ? 0 : usize);
        put16(out, static_cast<std::uint32_t>(local_name.size()));
        put16(out, 0);
        out.insert(out.end(), local_name.begin(), local_name.end());
        out.insert(out.end(), body.begin(), body.end());
        if (e.data_descriptor) {
            put32(out, 0x08074b50);
            put32(out, crc);
            put32(out, csize);
            put32(out, usize);
        }
        local_offsets.push_back(offset);
        recorded.push_back({crc, csize, usize});
        central(e, crc, csize, usize, offset);
    }
    // An alias copies an earlier entry's record under a new name but keeps its local offset, so
    // two directory records share one header and body. The index counts from zero, and at() throws
    // when it is past the last entry.
    for (const auto& [name, index] : options.aliases) {
        ZipEntrySpec alias = entries.at(index);
        alias.name = name;
        central(alias, recorded[index][0], recorded[index][1], recorded[index][2],
                local_offsets[index]);
    }
    const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    // An override changes just the number in the end record. With three records and recorded_count
    // 5, the directory still holds three.
    const std::uint16_t count =
        options.recorded_count.value_or(static_cast<std::uint16_t>(written));
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Written twice: the entries on this disk and the entries in total, which are equal in a
    // single-part archive.
    put16(out, count);
    put16(out, count);
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, static_cast<std::uint32_t>(options.comment.size()));
    out.insert(out.end(), options.comment.begin(), options.comment.end());
    return out;
}

// Draws a gradient and encodes it losslessly, so equal arguments give equal pixels. With alpha the
// left half is transparent: at width 64, x = 31 gets alpha 0 and x = 32 gets 255, with red 32 *
// 255 / 64 = 127.
Bytes encode_webp(int width, int height, bool alpha) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>(y * 255 / height);
            p[2] = 128;
            p[3] = alpha ? static_cast<std::uint8_t>(x < width / 2 ? 0 : 255) : 255;
        }
    std::uint8_t* output = nullptr;
    const std::size_t size =
        alpha ? WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &output)
              : WebPEncodeLosslessRGB(
                    [&] {
                        // The RGB encoder wants three bytes per pixel, so the fourth byte of each
                        // group is dropped before the call, in step with the stride of width * 3.
                        std::vector<std::uint8_t> rgb;
                        rgb.reserve(pixels.size() / 4 * 3);
                        for (std::size_t i = 0; i < pixels.size(); i += 4)
                            rgb.insert(rgb.end(), pixels.begin() + i, pixels.begin() + i + 3);
                        // Moved into the outer vector because the pointer must stay valid after
                        // the lambda returns; the local vector's memory would be gone before the
                        // encoder reads it.
                        pixels = std::move(rgb);
                        return pixels.data();
                    }(),
                    width, height, width * 3, &output);
    // The encoder reports failure by a size of zero.
    if (size == 0) throw std::runtime_error("WebP encoding failed");
    // The encoder allocated this buffer, so it is copied and then given back with WebPFree.
    Bytes out(output, output + size);
    WebPFree(output);
    return out;
}

Bytes encode_jpeg_rgb(int width, int height, std::span<const std::uint8_t> rgb) {
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    // The standard handler ends the process on a fatal libjpeg error, which is why the calls below
    // have no result checks. The err object must live as long as info.
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and may replace it while it grows; buffer and size are final
    // only after jpeg_finish_compress.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Derives its defaults from the input colour space, so that field has to be set first. Quality
    // is adjusted afterwards, or the defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is not const, though the compressor only reads the row. next_scanline
        // advances with each written row and so also picks the next one.
        auto* r = const_cast<JSAMPROW>(rgb.data() + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &r, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    // The memory destination allocates with malloc, so free is the matching release, after the
    // copy.
    std::free(buffer);
    return out;
}

Bytes encode_jpeg_progressive(int width, int height, int components) {
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    // An unknown colour space means no conversion, so the component count is not tied to three or
    // four as with RGB or CMYK.
    info.in_color_space = JCS_UNKNOWN;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, JCS_UNKNOWN);
    // Equal 1x1 sampling keeps each component at full resolution. The ids are set to count from 1.
    for (int c = 0; c < info.num_components; ++c) {
        info.comp_info[c].component_id = c + 1;
        info.comp_info[c].h_samp_factor = 1;
        info.comp_info[c].v_samp_factor = 1;
    }
    // Builds the scan script from the component count and colour space, so it has to come after
    // both are set and before compression starts.
    jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // Flat grey: a small file, whatever the size of the picture.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * components, 128);
    // The same row is passed for each line, so memory grows with the width and not with the
    // height.
    while (info.next_scanline < info.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&info, &r, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Fills 64 pixel squares with flat colour. At width 1344, x = 640 lies in column 10 and gets red
// 10 * 255 / 22 = 115. Green rises by 16 per row of squares and wraps to 0 at y = 1024.
Bytes encode_jpeg(int width, int height) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>((x / 64) * 255 / (width / 64 + 1));
            p[1] = static_cast<std::uint8_t>((y / 64) * 16);
            p[2] = 64;
        }
    return encode_jpeg_rgb(width, height, rgb);
}

Ed25519PublicKey test_public_key() {
    auto key = test_private_key();
    Ed25519PublicKey pub{};
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t length = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1)
        throw std::runtime_error("test key");
    return pub;
}

Bytes sign_with_test_key(std::span<const std::uint8_t> message) {
    auto key = test_private_key();
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    Bytes signature(64);
    std::size_t length = signature.size();
    // No digest is named because Ed25519 does its own hashing. It also needs the whole message at
    // once, hence the one-shot EVP_DigestSign instead of update calls.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
        throw std::runtime_error("signing failed");
    return signature;
}

// Registers the key under the same id that the valid manifest names as its publisher key.
TrustStore test_trust_store() {
    TrustStore store;
    store.add(std::string(test_key_id), test_public_key());
    return store;
}

semver::Version test_app_version() {
    return *semver::parse("1.0.0");
}

// The result is 64 lower-case hex digits for input of any length. Resigning depends on that fixed
// width to swap digests without moving other bytes.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::uint8_t md[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
    return orvel::hex_lower(md);
}

// In these nested braces a list made up of pairs that start with a string becomes a JSON object,
// and other lists become arrays. That is why each voice_samples value is an array of two strings.
nlohmann::ordered_json valid_meta() {
    return {
        {"schema_version", 1},
        {"name", "Mira Vale"},
        {"temperament_default", "normal"},
        {"locales",
         {{"de",
           {{"tagline", "Ruhig und neugierig"},
            {"voice_samples", {"Hallo!", "Schön, dich zu sehen."}}}},
          {"en",
           {{"tagline", "Calm and curious"}, {"voice_samples", {"Hello!", "Good to see you."}}}}}}};
}

nlohmann::ordered_json valid_theme(std::string_view id) {
    nlohmann::ordered_json tokens = nlohmann::ordered_json::object();
    for (const char* name : {"accent",       "accent_foreground",
                             "background",   "border",
                             "card",         "card_foreground",
                             "destructive",  "destructive_foreground",
                             "foreground",   "input",
                             "muted",        "muted_foreground",
                             "popover",      "popover_foreground",
                             "primary",      "primary_foreground",
                             "primary_glow", "ring",
                             "secondary",    "secondary_foreground"})
        tokens[name] = "210 40% 50%";
    // The layer path follows the id: "standard" gives themes/standard/background/background.jpg,
    // which the valid package contains. Another id points to a folder that package does not fill.
    const std::string folder = "themes/" + std::string(id) + "/background/";
    return {{"schema_version", 1},
            {"id", id},
            {"stage", {{"stance", "standing"}}},
            {"labels", {{"de", "Standard"}, {"en", "Standard"}}},
            {"mode", "dark"},
            {"theme_color", "#1A2B3C"},
            {"swatch", {"#000000", "#ffffff", "#123456", "#abcdef"}},
            {"tokens", tokens},
            {"background_layers",
             {{{"role", "background"},
               {"path", folder + "background.jpg"},
               {"depth", 0},
               {"blend_mode", "normal"},
               {"opacity", 1}}}}};
}

// The companion id appears both as a field and as the start of content_version, and both use the
// shared constant, so they stay in step with the manifest.
nlohmann::ordered_json valid_interests() {
    return {{"schema_version", 1},
            {"content_version", std::string(test_companion_id) + "-1"},
            {"content_status", "approved"},
            {"approved_by", "tovik"},
            {"approved_at", "2024-02-29"},
            {"companion_id", test_companion_id},
            {"domains",
             {{{"key", "music"},
               {"affinity", 0.5},
               {"stance_refs", {"persona:likes-jazz"}},
               {"topic_cores",
                {{{"key", "jazz"},
                  {"topic", "Jazz records"},
                  {"seeds",
                   {{{"key", "first_record"},
                     {"angle", "The first record that stuck"},
                     {"tone_tags", {"warm", "curious"}},
                     {"relationship_mode", "independent"},
                     {"sensitivity", "normal"},
                     {"conversation_starters",
                      {{"de", {"Welche Platte hat dich zuerst gepackt?"}},
                       {"en", {"Which record grabbed you first?"}}}}}}}}}}}}}};
}

TestPackage TestPackage::valid() {
    // Encoded once, on the first call, and copied into each package afterwards. A test can change
    // its own copy without affecting the next one.
    static const Bytes chat = encode_webp(64, 96, true);
    static const Bytes chibi = encode_webp(768, 768, true);
    static const Bytes card = encode_webp(768, 1344, false);
    static const Bytes background = encode_jpeg(1344, 768);
    TestPackage p;
    auto md = [](std::string_view text) { return to_bytes(text); };
    p.files["companion/meta.json"] = to_bytes(valid_meta().dump());
    // Mixes LF and CRLF line ends, so both kinds occur in the valid package.
    p.files["companion/persona/core.md"] = md("# Mira\n\nA calm companion.\r\n");
    p.files["companion/persona/compact.md"] = md("Calm, curious.\n");
    p.files["companion/persona/voice.md"] = md("Speaks softly.\n");
    p.files["companion/persona/interests.json"] = to_bytes(valid_interests().dump());
    p.files["companion/presentation/card.webp"] = card;
    p.files["themes/standard/appearance.md"] = md("Dark blue evening light.\n");
    p.files["themes/standard/theme.json"] = to_bytes(valid_theme("standard").dump());
    p.files["themes/standard/background/background.jpg"] = background;
    // The expressions share the same image bytes, so many listed files have equal digests under
    // different paths.
    for (auto e : expressions) {
        p.files["themes/standard/chat/" + std::string(e) + ".webp"] = chat;
        p.files["themes/standard/chibi/" + std::string(e) + ".webp"] = chibi;
    }
    p.manifest = {
        {"schema_version", 1},
        {"package_id", std::string(package_id_prefix) + std::string(test_companion_id)},
        {"companion_id", test_companion_id},
        {"version", "1.2.3"},
        {"minimum_app_version", "0.6.0"},
        {"publisher", {{"name", "Test Studio"}, {"key_id", test_key_id}}},
        {"default_theme_id", "standard"},
        {"themes", {"standard"}},
        {"slot_defaults",
         {{"weekday_day", "standard"}, {"weekend_day", "standard"}, {"night", "standard"}}}};
    return p;
}

// Sizes and digests are those of the uncompressed content. A path without an expected type is
// still listed, with a generic one, so tests can add files under unknown paths.
nlohmann::ordered_json TestPackage::file_list() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [path, bytes] : files) {
        const auto mime = expected_mime(path);
        list.push_back(
            {{"path", path},
             {"mime", mime ? std::string(*mime) : std::string("application/octet-stream")},
             {"bytes", bytes.size()},
             {"sha256", sha256_hex(bytes)}});
    }
    return list;
}

// Works on copies, so one package can be built repeatedly with the hooks changed in between.
Bytes TestPackage::build() const {
    nlohmann::ordered_json m = manifest;
    auto list = file_list();
    if (edit_file_list) edit_file_list(list);
    m["files"] = list;
    // Dumped once: the signature covers these exact bytes and the same text goes into the archive.
    // A second dump after an edit could differ from what was signed.
    std::string text = m.dump();
    // An edit here is covered by the signature, so it reaches the checks behind it. The later call
    // changes the text after signing, which leaves a signature for different bytes.
    if (edit_manifest_text && !edit_after_signing) edit_manifest_text(text);
    Bytes signature_bytes = signature ? *signature : sign_with_test_key(to_bytes(text));
    if (edit_manifest_text && edit_after_signing) edit_manifest_text(text);
    std::vector<ZipEntrySpec> entries;
    entries.push_back({.name = "manifest.json", .data = to_bytes(text), .method = method});
    entries.push_back({.name = "signature.ed25519", .data = signature_bytes, .method = method});
    for (const auto& [path, bytes] : files)
        entries.push_back({.name = path, .data = bytes, .method = method});
    // Runs last, with the manifest at index 0, the signature at index 1 and the files after them
    // in path order. Changes made here are not reflected in the listed digests.
    if (edit_entries) edit_entries(entries);
    return write_zip(entries);
}

// Patches a copy in place and keeps each length, so the offsets read from the archive remain
// valid. An archive that does not open gives nullopt.
std::optional<Bytes> resign(std::span<const std::uint8_t> input) {
    Bytes out(input.begin(), input.end());
    auto archive = zip::Archive::open(zip::memory_source(out), max_entries);
    if (!archive) return std::nullopt;
    const auto& entries = archive->entries();
    std::map<std::string, std::size_t> stored;
    // Only stored entries are kept, because their bytes in the archive are the content itself and
    // can be replaced at equal length. For a repeated name emplace keeps the first index.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (archive->open_entry(i) && entries[i].method == 0) stored.emplace(entries[i].name, i);
    auto data_of = [&](std::size_t i) {
        return std::span<std::uint8_t>(out.data() + entries[i].data_offset,
                                       entries[i].compressed_size);
    };
    auto fix_crc = [&](std::size_t i) {
        const auto crc = crc_of(data_of(i));
        // The checksum field lies 14 bytes into the local header and 16 bytes into the central
        // record, which has the extra made-by field. Both copies must agree.
        patch32(out, entries[i].local_offset + 14, crc);
        patch32(out, entries[i].central_offset + 16, crc);
    };
    const auto manifest = stored.find("manifest.json");
    if (manifest != stored.end()) {
        // Point the listed digests at the stored contents so the walk reaches the content checks.
        auto data = data_of(manifest->second);
        std::string text(data.begin(), data.end());
        // Parsing without exceptions lets broken JSON through: the digests are then left alone,
        // but the manifest is still signed and its checksum refreshed.
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("files") &&
            parsed["files"].is_array()) {
            for (const auto& f : parsed["files"]) {
                if (!f.is_object() || !f.contains("path") || !f["path"].is_string() ||
                    !f.contains("sha256") || !f["sha256"].is_string())
                    continue;
                const auto entry = stored.find(f["path"].get<std::string>());
                const auto old_digest = f["sha256"].get<std::string>();
                // A 64 character digest is replaced by another of 64, so the text keeps its size
                // and fits back into its place. Editing the text instead of dumping the parsed
                // value also keeps the original formatting.
                if (entry == stored.end() || old_digest.size() != 64) continue;
                const auto digest = sha256_hex(data_of(entry->second));
                if (const auto at = text.find(old_digest); at != std::string::npos)
                    text.replace(at, 64, digest);
            }
            std::memcpy(data.data(), text.data(), text.size());
        }
        // The digests must be final before this point, since both checksum and signature are
        // computed over the patched manifest.
        fix_crc(manifest->second);
        const auto signature = stored.find("signature.ed25519");
        // The new signature is copied over the old one, so the entry must already have exactly 64
        // bytes. Its own checksum comes after the copy.
        if (signature != stored.end() && entries[signature->second].compressed_size == 64) {
            const auto sig = sign_with_test_key(data_of(manifest->second));
            std::memcpy(data_of(signature->second).data(), sig.data(), 64);
            fix_crc(signature->second);
        }
    }
    // Refreshes the checksums of the remaining stored entries, even when no stored manifest was
    // found.
    for (const auto& [name, index] : stored)
        if (name != "manifest.json" && name != "signature.ed25519") fix_crc(index);
    return out;
}

}  // namespace companion_package::testing
