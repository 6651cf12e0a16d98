// The two private records: what start-up refuses in them, and how they are written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "runtime_support.hpp"

namespace orvel::backup_runtime::testing {
namespace {

// Starts from a valid prepared restore and applies one change, so a refusal can be traced to that
// change. Since the edit works on parsed JSON, it cannot produce a repeated key; those cases edit
// the text instead.
std::string record_text(const std::function<void(Json&)>& change) {
    Json record = restore_record(Phase::Prepared, binding_for()).to_json();
    change(record);
    return record.dump();
}

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // When nothing matches, the text comes back unchanged. A duplicate-key case would then open a
    // valid record and fail its expectation, so a pattern that has gone stale does not pass
    // unnoticed.
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The record has to be on disk before the runtime opens, because it is read at start-up. The
// default mode is the private one that start-up accepts, so cases about content are not refused
// for their permissions.
Result<std::shared_ptr<BackupRuntime>> open_with(const Site& site, std::string_view file,
                                                 const std::string& text, mode_t mode = 0600) {
    site.make_root();
    site.make_control();
    write_file(site.control_file(file), text, mode);
    return site.open();
}

TEST(Records, LifecycleRecordsThatStartUpRefuses) {
    // The two duplicate-key edits depend on how this text is laid out. The status comes before the
    // binding, so the first "generation":7 belongs to the status, and the number must match the
    // default generation of binding_for.
    const std::string valid = record_text([](Json&) {});
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: accepted
    };
    // Each refused text breaks one rule. Numbers are strict: 3.0 is dumped with its fraction and
    // refused although it equals 3. Erasing element 0 of the digest array leaves it one byte
    // short, and 256 is one more than a byte holds. The preview of 70,000 characters passes the
    // limit of 65,536 bytes and gives a different error from a malformed record.
    const std::vector<Case> cases = {
        {"as written", valid, ""},
        {"nullable keys left out", record_text([](Json& r) {
             // These three may be absent even though the status still says prepared, whereas a
             // missing original_memory is refused below.
             r.erase("binding");
             r.erase("resume_at");
             r.erase("resume_receipt");
         }),
         ""},
        {"unknown key in the status is ignored",
         record_text([](Json& r) { r["status"]["extra"] = 1; }), ""},
        {"duplicate key", replaced(valid, "\"schema\":3", "\"schema\":3,\"schema\":4"),
         "recovery_state_invalid"},
        {"duplicate key in the status",
         replaced(valid, "\"generation\":7,", "\"generation\":7,\"generation\":7,"),
         "recovery_state_invalid"},
        {"unknown key", record_text([](Json& r) { r["note"] = "x"; }), "recovery_state_invalid"},
        {"schema as text", record_text([](Json& r) { r["schema"] = "3"; }),
         "recovery_state_invalid"},
        {"schema negative", record_text([](Json& r) { r["schema"] = -1; }),
         "recovery_state_invalid"},
        {"schema as a float", record_text([](Json& r) { r["schema"] = 3.0; }),
         "recovery_state_invalid"},
        {"restored_paths as a number", record_text([](Json& r) { r["restored_paths"] = 1; }),
         "recovery_state_invalid"},
        {"original_memory missing", record_text([](Json& r) { r.erase("original_memory"); }),
         "recovery_state_invalid"},
        {"digest of 31 bytes",
         record_text([](Json& r) { r["binding"]["archive_digest"].erase(0); }),
         "recovery_state_invalid"},
        {"digest byte of 256",
         record_text([](Json& r) { r["binding"]["prepared_digest"][0] = 256; }),
         "recovery_state_invalid"},
        {"binding with an extra key", record_text([](Json& r) { r["binding"]["x"] = 0; }),
         "recovery_state_invalid"},
        {"status without a generation",
         record_text([](Json& r) { r["status"].erase("generation"); }), "recovery_state_invalid"},
        {"unknown phase", record_text([](Json& r) { r["status"]["phase"] = "paused"; }),
         "recovery_state_invalid"},
        {"unknown kind", record_text([](Json& r) { r["status"]["kind"] = "copy"; }),
         "recovery_state_invalid"},
        {"error code as a number", record_text([](Json& r) { r["status"]["error_code"] = 5; }),
         "recovery_state_invalid"},
        {"not JSON", "{\"status\":", "recovery_state_invalid"},
        {"larger than 64 KiB",
         record_text([](Json& r) { r["status"]["preview"] = std::string(70'000, 'p'); }),
         "archive_limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new site for each case keeps one record from reaching the next start-up. The ASSERT
        // below ends the whole test at the first text wrongly accepted, since calling error() on a
        // result that holds a value is not allowed.
        Site site;
        auto runtime = open_with(site, "lifecycle.json", c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(runtime.has_value()) << runtime.error();
        } else {
            ASSERT_FALSE(runtime.has_value());
            EXPECT_EQ(runtime.error(), c.error);
        }
    }
}

TEST(Records, ReceiptsThatStartUpRefuses) {
    const std::string valid = receipt_text();
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // Parses the valid text again on each call, so changes do not add up from one case to the
    // next.
    const auto changed = [&](const std::function<void(Json&)>& change) {
        Json r = Json::parse(valid);
        change(r);
        return r.dump();
    };
    // A malformed digest has its own error, while the other faults share the general one. The
    // digest cases miss by little: 63 digits instead of 64, or the right length with a letter just
    // past the hex range. Times may use Z or a numeric offset, but one of them must be present.
    const std::vector<Case> cases = {
        {"as written", valid, ""},
        {"time in Z form without a fraction",
         changed([](Json& r) { r["completed_at"] = "2026-05-01T10:00:00Z"; }), ""},
        {"time with an offset",
         changed([](Json& r) { r["completed_at"] = "2026-05-01T12:00:00+02:00"; }), ""},
        {"extra key", changed([](Json& r) { r["note"] = 1; }), "backup_receipt_invalid"},
        {"duplicate key",
         replaced(valid, "\"completed_files\":12", "\"completed_files\":12,\"completed_files\":12"),
         "backup_receipt_invalid"},
        {"missing key", changed([](Json& r) { r.erase("path"); }), "backup_receipt_invalid"},
        {"counter as a float", changed([](Json& r) { r["completed_bytes"] = 1.5; }),
         "backup_receipt_invalid"},
        {"digest of 63 digits", changed([](Json& r) { r["cipher_digest"] = std::string(63, 'a'); }),
         "invalid_digest"},
        {"digest with a non-hex letter",
         changed([](Json& r) { r["cipher_digest"] = std::string(64, 'g'); }), "invalid_digest"},
        {"operation id of 35 bytes",
         changed([](Json& r) { r["operation_id"] = std::string(35, 'a'); }),
         "backup_receipt_invalid"},
        {"time without an offset",
         changed([](Json& r) { r["completed_at"] = "2026-05-01T10:00:00"; }),
         "backup_receipt_invalid"},
        {"relative path", changed([](Json& r) { r["path"] = "orvel.age"; }),
         "backup_receipt_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        auto runtime = open_with(site, "backup-success.json", c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(runtime.has_value()) << runtime.error();
            auto receipt = (*runtime)->last_success();
            ASSERT_TRUE(receipt.has_value());
            // The count comes from receipt_text(), the same 12 that the duplicate-key case
            // searches for.
            EXPECT_EQ(receipt->completed_files, 12u);
        } else {
            ASSERT_FALSE(runtime.has_value());
            EXPECT_EQ(runtime.error(), c.error);
        }
    }
}

// The same receipt text is used under both names. It is no valid lifecycle record, yet the error
// is the reader's and not recovery_state_invalid, so the file itself is refused before its content
// is judged. Mode 0640 adds nothing but read access for the group.
TEST(Records, FilesThatAreNotPrivateOrNotFilesFailStartUpWithTheReadersText) {
    for (const char* file : {"lifecycle.json", "backup-success.json"}) {
        SCOPED_TRACE(file);
        {
            Site site;
            auto readable = open_with(site, file, receipt_text(), 0640);
            ASSERT_FALSE(readable.has_value());
            EXPECT_EQ(readable.error(), "native_io_failed");
        }
        {
            Site site;
            site.make_root();
            site.make_control();
            write_file(site.home + "/elsewhere.json", receipt_text());
            // The link's target exists and holds a well-formed receipt, so the refusal is about
            // the link and not about a missing file or bad content.
            ASSERT_EQ(
                ::symlink((site.home + "/elsewhere.json").c_str(), site.control_file(file).c_str()),
                0);
            auto linked = site.open();
            ASSERT_FALSE(linked.has_value());
            EXPECT_EQ(linked.error(), "native_io_failed");
        }
    }
}

TEST(Records, ARecordWrittenByPersistIsCompactInKeyOrderPrivateAndReadBackAtStartUp) {
    Site site;
    site.make_root();
    auto record = restore_record(Phase::Prepared, binding_for(3), 3);
    record.resume_at = "2026-05-01T10:00:00+00:00";
    record.resume_receipt = Json{{"receipt_sha256", std::string(64, 'e')}};
    {
        auto runtime = site.open();
        ASSERT_TRUE(runtime.has_value()) << runtime.error();
        ASSERT_TRUE((*runtime)->persist(record).has_value());
    }
    const std::string text = read_file(site.control_file("lifecycle.json"));
    EXPECT_EQ(mode_of(site.control_file("lifecycle.json")), 0600u);
    // This works as a check for compact output only while no value in the record contains a space.
    EXPECT_EQ(text.find(' '), std::string::npos);
    // The expected prefix stops after the first digest byte, and the pattern below takes up the
    // text again at the end of the binding.
    EXPECT_TRUE(text.starts_with(
        "{\"status\":{\"operation_id\":\"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\",\"kind\":"
        "\"restore\",\"phase\":\"prepared\",\"generation\":3,\"completed_files\":0,"
        "\"completed_bytes\":0,\"error_code\":null,\"cipher_digest\":null,\"preview\":null,"
        "\"result\":null,\"last_successful_backup\":null},\"binding\":{\"generation\":3,"
        "\"archive_digest\":[161,"))
        << text;
    // The match must cover the whole text, so original_memory has to be the last key. The leading
    // part swallows everything up to the brace that closes the binding, and [^}]* steps over the
    // resume receipt, which holds no nested object.
    const std::regex order(
        R"(.*\},"resume_at":"2026-05-01T10:00:00\+00:00","resume_receipt":\{[^}]*\},"schema":3,)"
        R"("restored_paths":false,"original_restored_paths":false,)"
        R"("original_memory":"/elsewhere/memory.db"\})");
    EXPECT_TRUE(std::regex_match(text, order)) << text;
    // No temporary file is left behind.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(site.control)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".pending"));
        ++entries;
    }
    // The lower bound makes sure the loop really visited files; over an empty directory the check
    // for leftovers would pass without testing anything.
    EXPECT_GE(entries, 2u);

    // A record read back is the record written.
    auto parsed = Durable::from_json(nlohmann::json::parse(text));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, record);
}

TEST(Records, AReceiptWrittenPrivatelyIsReadBackAndShownWithoutItsPath) {
    Site site;
    site.make_root();
    site.make_control();
    LastSuccess receipt{"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
                        std::string(64, 'd'),
                        "2026-05-01T10:00:00+00:00",
                        3,
                        4096,
                        "/home/alex/orvel.age"};
    // The receipt is written directly, without a runtime, and before one is opened, because the
    // runtime picks it up at start-up.
    ASSERT_TRUE(private_json(site.control_file("backup-success.json"), receipt).has_value());
    EXPECT_EQ(read_file(site.control_file("backup-success.json")),
              "{\"operation_id\":\"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d\",\"cipher_digest\":\"" +
                  std::string(64, 'd') +
                  "\",\"completed_at\":\"2026-05-01T10:00:00+00:00\",\"completed_files\":3,"
                  "\"completed_bytes\":4096,\"path\":\"/home/alex/orvel.age\"}");
    auto runtime = site.open();
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    EXPECT_EQ((*runtime)->last_success(), receipt);
    // The stored form keeps the path and the field order of the record. The public form drops the
    // path and has its keys in alphabetical order.
    EXPECT_EQ(
        receipt.public_form().dump(),
        "{\"cipher_digest\":\"" + std::string(64, 'd') +
            "\",\"completed_at\":\"2026-05-01T10:00:00+00:00\",\"completed_bytes\":4096,"
            "\"completed_files\":3,\"operation_id\":\"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d\"}");
}

TEST(Records, ARecordThatIsNotTextCannotBeWritten) {
    Site site;
    site.make_root();
    site.make_control();
    auto record = restore_record(Phase::Prepared, std::nullopt);
    // The byte 0xff cannot occur in UTF-8, so the JSON library refuses to serialize the string.
    // The failure must come back as an error result and not as an exception, and it must leave no
    // file under the final name. The escape ends at the dot because a dot is not a hex digit.
    record.original_memory = "/srv/\xff.db";
    auto written = private_json(site.control_file("lifecycle.json"), record);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "native_io_failed");
    EXPECT_FALSE(exists(site.control_file("lifecycle.json")));
}

TEST(Records, TimesAreUtcWithAFractionOnlyWhenNotZero) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{year{2026} / 5 / 1} + hours{10};
    const struct {
        // The nanosecond row converts to this type implicitly only where the system clock ticks in
        // nanoseconds; with a coarser clock the table would not compile.
        system_clock::duration extra;
        std::string text;
    } cases[] = {
        {seconds{0}, "2026-05-01T10:00:00+00:00"},
        {milliseconds{250}, "2026-05-01T10:00:00.250+00:00"},
        {microseconds{250'001}, "2026-05-01T10:00:00.250001+00:00"},
        {nanoseconds{250'000'001}, "2026-05-01T10:00:00.250000001+00:00"},
    };
    // The fraction grows in groups of three digits and keeps its zeros within a group: 250
    // milliseconds give .250, one microsecond more gives .250001, and 250,000,001 nanoseconds need
    // all nine digits. Each text must also pass the validator, so writer and reader agree on the
    // format.
    for (const auto& c : cases) {
        const auto time = time_point_cast<system_clock::duration>(base + c.extra);
        EXPECT_EQ(rfc3339_utc(time), c.text);
        EXPECT_TRUE(valid_rfc3339(c.text));
    }
}

TEST(Records, OperationIdentifiersAreVersionFourUuids) {
    // The third group must begin with the version digit 4, and the fourth with 8, 9, a or b, which
    // are the hex digits whose top two bits are 10. Upper-case digits do not match.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = operation_id();
        ASSERT_TRUE(id.has_value());
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    // The set drops repeats, so a size of 64 means that no identifier came up twice. With 122
    // random bits in each, a chance repeat is not a practical concern.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace orvel::backup_runtime::testing
