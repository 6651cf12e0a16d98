// Transcript names in local time, free names in the inbox, the document, and the checks that keep
// the inbox inside the vault and the transcript inside the inbox.
#include <ctime>

#include "support.hpp"

namespace {

using namespace capture_test;

// Sets TZ for one test and restores it afterwards.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        // The old value is copied before setenv, which may invalidate the pointer from getenv. An
        // empty saved_ means TZ was not set at all, so the destructor unsets it.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restoring the value is not enough: tzset makes the C library read TZ again. Instances can be
    // nested, the inner one giving back the zone of the outer.
    ~LocalZone() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(TranscriptName, UsesLocalTimeWithTheOffsetOfTheInstant) {
    LocalZone zone("Europe/Berlin");
    // 2026-03-01 08:05:07 UTC is 09:05:07 in winter; 2026-07-01 07:05:07 UTC is 09:05:07 in summer.
    EXPECT_EQ(capture::transcript_filename(1772352307), "Meeting 2026-03-01 09_05_07.md");
    // Berlin is one hour ahead of UTC in March and two in July, so an offset taken from today
    // instead of from the instant would get one of the two wrong.
    EXPECT_EQ(capture::transcript_filename(1782889507), "Meeting 2026-07-01 09_05_07.md");
    {
        // Ends with this block, after which the Berlin zone applies again.
        LocalZone utc("UTC");
        EXPECT_EQ(capture::transcript_filename(1772352307), "Meeting 2026-03-01 08_05_07.md");
        // The title has a colon and stops at the minute, while the file name has underscores and
        // seconds.
        EXPECT_EQ(capture::transcript_document(1772352307, "Hallo"),
                  "---\ntitle: \"Meeting 2026-03-01 08:05\"\ndate: 2026-03-01\n---\n\nHallo\n");
    }
    // The document adds its own newline even if the text ends in one, hence two at the end.
    EXPECT_EQ(capture::transcript_document(1772352307, "Hallo\n"),
              "---\ntitle: \"Meeting 2026-03-01 09:05\"\ndate: 2026-03-01\n---\n\nHallo\n\n");
    // An instant without a calendar date falls back to the current time.
    const auto fallback = capture::transcript_filename(UINT64_MAX);
    // The clock decides the rest of this name, so only its fixed ends are compared.
    EXPECT_TRUE(fallback.starts_with("Meeting ")) << fallback;
    EXPECT_TRUE(fallback.ends_with(".md")) << fallback;
}

TEST(TranscriptName, TakesTheFirstFreeNameAndFallsBackToTheClock) {
    World w;
    const fs::path name = "Meeting 2026-03-01 09_05_07.md";
    EXPECT_EQ(capture::unique_transcript_target(w.inbox, name), w.inbox / name);
    write_file(w.inbox / name, "x");
    // The bare name counts as the first, so numbering starts at 2; with 2 to 4 taken the next is
    // 5.
    for (int n = 2; n <= 4; ++n)
        write_file(w.inbox / ("Meeting 2026-03-01 09_05_07 (" + std::to_string(n) + ").md"), "x");
    EXPECT_EQ(capture::unique_transcript_target(w.inbox, name),
              w.inbox / "Meeting 2026-03-01 09_05_07 (5).md");

    // A dangling link does not take a name.
    fs::create_symlink(w.scratch.path() / "nowhere",
                       w.inbox / "Meeting 2026-03-01 09_05_07 (5).md");
    EXPECT_EQ(capture::unique_transcript_target(w.inbox, name),
              w.inbox / "Meeting 2026-03-01 09_05_07 (5).md");

    // For n = 5 the write goes through the dangling link and creates its target, so that name now
    // counts as taken too. After 9999 the numbers are used up.
    for (int n = 5; n <= 9999; ++n)
        write_file(w.inbox / ("Meeting 2026-03-01 09_05_07 (" + std::to_string(n) + ").md"), "");
    // The number in the fallback name must be a clock reading in seconds between these two.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    const auto last = capture::unique_transcript_target(w.inbox, name).filename().string();
    const auto after = static_cast<std::uint64_t>(std::time(nullptr));
    // Searched from the end, so that only the last pair of brackets is taken.
    const auto open = last.rfind('('), close = last.rfind(')');
    ASSERT_NE(open, std::string::npos);
    const auto seconds = std::stoull(last.substr(open + 1, close - open - 1));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(InboxCheck, KeepsTheInboxInsideTheVault) {
    World w;
    const fs::path outside = w.scratch.path() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(w.vault / "Inbox", w.scratch.path() / "inbox-link");
    fs::create_directory_symlink(outside, w.vault / "escape");
    struct Case {
        const char* what;
        fs::path inbox;
        bool allow_create;
        const char* code;  // "" for success
    };
    // Links are judged by where they lead: one from outside into the vault passes, one from the
    // vault to the outside does not. The sibling "vault2" begins with the same characters as
    // "vault", so comparing text prefixes would let it in, and permission to create does not help
    // it.
    const Case cases[] = {
        {"inbox in vault", w.inbox, false, ""},
        {"inbox equals vault", w.vault, false, ""},
        {"inbox with trailing slash", fs::path(w.inbox.string() + "/"), false, ""},
        {"linked into the vault", w.scratch.path() / "inbox-link", false, ""},
        {"link out of the vault", w.vault / "escape", false, "inbox_outside_vault"},
        {"missing inbox", w.vault / "Missing", false, "inbox"},
        {"missing inbox, created", w.vault / "New" / "Inbox", true, ""},
        {"sibling vault", fs::path(w.vault.string() + "2"), true, "inbox_outside_vault"},
    };
    for (const auto& c : cases) {
        auto config = w.config(1);
        config.inbox_path = c.inbox;
        config.allow_create_inbox = c.allow_create;
        auto checked = capture::validate_inbox_for_write(config);
        EXPECT_EQ(checked ? "" : checked.error().code, std::string(c.code)) << c.what;
    }
    // Both missing levels were created, not just the last one.
    EXPECT_TRUE(fs::is_directory(w.vault / "New" / "Inbox"));

    // The inbox exists in this case, so the error is about the vault alone.
    auto config = w.config(1);
    config.vault_path = w.scratch.path() / "no-vault";
    EXPECT_EQ(capture::validate_inbox_for_write(config).error().code, "vault");
}

TEST(TargetCheck, KeepsTheTranscriptDirectlyInTheInbox) {
    World w;
    // The subfolder exists, so its case is refused for its place and not for a missing folder.
    fs::create_directories(w.inbox / "sub");
    struct Case {
        fs::path transcript;
        const char* message;  // "" for success
    };
    // The target file itself need not exist. A path through "sub/.." is accepted because it ends
    // up in the inbox, and "/" has its own message since it names no file.
    const Case cases[] = {
        {w.inbox / "a.md", ""},
        {w.inbox / "sub" / "a.md", "Das Transkriptziel liegt nicht in der Ulko-Inbox."},
        {w.vault / "a.md", "Das Transkriptziel liegt nicht in der Ulko-Inbox."},
        {w.inbox / "sub" / ".." / "a.md", ""},
        {"/", "Ungültiges Transkriptziel."},
    };
    for (const auto& c : cases) {
        auto session = w.record("session-1", PersistedSessionState::processing, 1);
        session.transcript_path = c.transcript;
        auto checked = capture::validate_transcript_target(session);
        EXPECT_EQ(checked ? "" : checked.error().message, std::string(c.message)) << c.transcript;
    }
}

}  // namespace
