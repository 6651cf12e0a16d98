/*
 * Exercises a restore control end to end against real directories: it opens a site, begins an
 * operation, applies or rolls it back, and finishes it. Tests that need a state a crash would
 * leave behind build it by hand, renaming trees or rewriting the journal with a chosen phase, and
 * then call the control again. Checks look at three things: the error returned, the phase in the
 * journal on disk, and which tree sits under which name. Most tests create their own site, so
 * nothing carries over but the process-wide fault seam, which a guard disarms.
 */
#include "orvel/backup/restore_control.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvel/backup/sys.hpp"
#include "swap_support.hpp"

namespace orvel::backup {
namespace {

using testing::binding_for;
using testing::exists;
using testing::kOperation;
using testing::make_dir;
using testing::read_file;
using testing::SwapSite;
using testing::write_file;

// Success becomes nullopt, which compares unequal to any Error. One EXPECT_EQ therefore fails both
// when the call succeeds and when it fails with the wrong error.
template <typename T>
std::optional<Error> outcome(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// Declared right after arming a fault, so the seam is cleared even when an ASSERT returns early
// from the test. Otherwise the fault would stay armed for the tests that follow.
struct DisarmOnExit {
    ~DisarmOnExit() { sys::disarm(); }
};

// The journal as it stands on disk.
Journal journal_on_disk(const SwapSite& site) {
    auto j = decode_envelope(read_file(site.control + "/restore.json"));
    // ASSERT cannot be used in a function that returns a value. A journal that fails to decode is
    // recorded as a failure here, and the caller goes on with a default Journal.
    EXPECT_TRUE(j);
    return j.value_or(Journal{});
}

// Encodes the journal afresh, so its digest fits the edited record and a test reaches the checks
// behind the digest. The ASSERT leaves this helper only; the calling test carries on.
void put_journal(const SwapSite& site, const Journal& journal) {
    auto text = encode_envelope(journal);
    ASSERT_TRUE(text);
    write_file(site.control + "/restore.json", *text);
}

TEST(RestoreControl, OpenRefusesReservedOrEqualNamesAndAMissingDataRoot) {
    SwapSite site;
    // The reserved prefix is matched without regard to case, for the root and for the control name
    // alike. The last two pairs cover one name used twice and a name with a slash in it.
    for (const auto& [root, control] :
         std::vector<std::pair<std::string, std::string>>{{"Restore-data", ".ctl"},
                                                          {"data", "rEsToRe-ctl"},
                                                          {"data", "data"},
                                                          {"a/b", ".ctl"}}) {
        EXPECT_EQ(outcome(RestoreControl::open(site.parent, root, control)), Error::Unsafe)
            << root << " " << control;
    }
    EXPECT_EQ(outcome(RestoreControl::open(site.parent, "missing", ".missing-control")),
              Error::RestoreRootChanged);
    // The refused open must not leave a control directory behind.
    EXPECT_FALSE(exists(site.parent + "/.missing-control"));

    auto control = site.open();
    ASSERT_TRUE(control);
    EXPECT_EQ(testing::mode_of(site.control), 0700u);
    EXPECT_EQ(testing::mode_of(site.control + "/control.lock"), 0600u);
}

TEST(RestoreControl, ASharedControlDirectoryIsRefused) {
    SwapSite site;
    // Read and enter rights for the group are enough to be refused, although the owner is right.
    make_dir(site.control, 0750);
    EXPECT_EQ(outcome(site.open()), Error::Unsafe);
}

TEST(RestoreControl, ASecondInstanceIsBusyWhileTheFirstLives) {
    SwapSite site;
    auto first = site.open();
    ASSERT_TRUE(first);
    // The rival is a separate process, as a second program instance would be. It leaves through
    // _exit, so no destructor runs in the child and the scratch directory that the parent still
    // uses is not removed.
    const pid_t child = ::fork();
    if (child == 0) {
        auto second = site.open();
        ::_exit(second ? 0 : 10 + static_cast<int>(second.error()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Error codes are shifted by 10 so that none can be mistaken for exit status 0, which means
    // the second open succeeded.
    EXPECT_EQ(WEXITSTATUS(status), 10 + static_cast<int>(Error::OperationBusy));
    // Resets the unique_ptr held inside the result, which destroys the control while the site
    // stays in place.
    first->reset();
    EXPECT_TRUE(site.open()) << "the lock goes with the control";
}

// Each case replaces a good journal under a live control, so both pending and apply have to read
// the file again instead of relying on what begin wrote.
TEST(RestoreControl, AJournalThatDoesNotHoldUpIsUnreadable) {
    struct Case {
        const char* what;
        std::function<std::string(const Journal&, const std::string&)> make;
    };
    const Case cases[] = {
        {"16,385 bytes",
         [](const Journal&, const std::string& good) {
             // Trailing blanks are legal JSON and the record is untouched, so the size, one byte
             // above 16,384, is all that is wrong.
             return good + std::string(16'385 - good.size(), ' ');
         }},
        {"one changed byte in its record",
         [](const Journal&, std::string good) {
             // The pattern is 14 characters long and relies on the default generation 7 of
             // binding_for. The result is still valid JSON of the same length, so the digest is
             // what gives it away. Should the pattern ever be missing, replace throws on npos and
             // the case cannot pass unnoticed.
             const auto at = good.find("\"generation\":7");
             good.replace(at, 14, "\"generation\":8");
             return good;
         }},
        {"a key not listed",
         [](const Journal&, std::string good) {
             // The envelope starts with the record, whose first key is the version, so the added
             // key lands inside the record. The pattern replaced is 10 characters long.
             good.replace(good.find("{\"version\""), 10, "{\"extra\":1,\"version\"");
             return good;
         }},
        {"a repeated key",
         [](const Journal&, std::string good) {
             // The repeated key carries the same value, so the repetition itself has to be
             // refused, not a contradiction.
             good.replace(good.find("{\"version\""), 10, "{\"version\":1,\"version\"");
             return good;
         }},
        {"version 2",
         [](const Journal& j, const std::string&) {
             // Encoding again gives a digest that matches, which leaves the version as the reason
             // for refusal.
             Journal changed = j;
             changed.version = 2;
             return encode_envelope(changed).value();
         }},
        {"another root as active",
         [](const Journal& j, const std::string&) {
             // Well formed and correctly sealed, but the control was opened for the root "data".
             Journal changed = j;
             changed.active = "other";
             return encode_envelope(changed).value();
         }},
        {"a negative number",
         [](const Journal&, std::string good) {
             good.replace(good.find("\"generation\":7"), 14, "\"generation\":-7");
             return good;
         }},
        {"not JSON", [](const Journal&, const std::string&) { return std::string("{"); }},
    };
    for (const auto& c : cases) {
        // A new site for each case, so a spoiled journal cannot affect the next one.
        SwapSite site;
        auto control = site.open();
        ASSERT_TRUE(control);
        ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
        const std::string good = read_file(site.control + "/restore.json");
        // Shows that the journal was readable before the change, so the errors below come from the
        // change.
        ASSERT_TRUE((*control)->pending());
        write_file(site.control + "/restore.json", c.make(journal_on_disk(site), good));
        EXPECT_EQ(outcome((*control)->pending()), Error::RecoveryStateInvalid) << c.what;
        EXPECT_EQ(outcome((*control)->apply(binding_for(), Cancellation{})),
                  Error::RecoveryStateInvalid)
            << c.what;
        EXPECT_EQ(site.layout(), "old new - -") << c.what;
    }
}

// Pins the exact text, key order included, so a change to the encoder that alters the format on
// disk shows up here even if the round trip still works.
TEST(RestoreControl, TheEnvelopeIsCompactOrderedAndSealed) {
    Journal j;
    j.operation = kOperation;
    j.binding = binding_for(3);
    j.parent = {1, 2};
    j.active = "data";
    j.old_tree = {1, 3};
    j.new_tree = {1, 4};
    j.phase = Phase::MoveNewIntent;
    auto text = encode_envelope(j);
    ASSERT_TRUE(text);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text->rfind("{\"record\":{\"version\":1,\"operation\":\"", 0), 0u);
    EXPECT_NE(text->find("\"parent\":{\"dev\":1,\"ino\":2},\"active\":\"data\",\"old\":{\"dev\":1,"
                         "\"ino\":3},\"new\":{\"dev\":1,\"ino\":4},\"phase\":\"move_new_intent\"},"
                         "\"sha256\":["),
              std::string::npos);
    EXPECT_EQ(text->find(' '), std::string::npos);
    EXPECT_EQ(decode_envelope(*text), j);
}

TEST(RestoreControl, BeginNeedsBothTreesAndNoJournalAndNoLeftovers) {
    SwapSite site;
    auto control = site.open();
    ASSERT_TRUE(control);
    // An empty directory under the previous name is already a leftover, since the first rename
    // would need that name.
    make_dir(site.previous);
    EXPECT_EQ(outcome((*control)->begin(kOperation, binding_for())), Error::RestoreRootChanged);
    ::rmdir(site.previous.c_str());
    // The usual operation id with its first group in capitals: letter case matters, because the id
    // becomes part of directory names.
    EXPECT_EQ(outcome((*control)->begin("0F1E2D3C-4b5a-4978-8695-a4b3c2d1e0f9", binding_for())),
              Error::Unsafe);
    ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
    EXPECT_EQ(journal_on_disk(site).phase, Phase::Prepared);
    // Even the same operation with the same binding may not begin twice while its journal is
    // there.
    EXPECT_EQ(outcome((*control)->begin(kOperation, binding_for())), Error::StateConflict);
}

TEST(RestoreControl, AnotherBindingIsAnotherGeneration) {
    SwapSite site;
    auto control = site.open();
    ASSERT_TRUE(control);
    ASSERT_TRUE((*control)->begin(kOperation, binding_for(7)));
    // The digests are equal and the generation alone differs, 8 against the recorded 7. Neither
    // direction may act on such a journal.
    EXPECT_EQ(outcome((*control)->apply(binding_for(8), Cancellation{})), Error::GenerationChanged);
    EXPECT_EQ(outcome((*control)->rollback(binding_for(8))), Error::GenerationChanged);
    EXPECT_EQ(site.layout(), "old new - -");
}

TEST(RestoreControl, ApplyThenFinishLeavesTheNewTreeAndARecordOfIt) {
    SwapSite site;
    auto control = site.open();
    ASSERT_TRUE(control);
    EXPECT_EQ(outcome((*control)->finish_after_resume_reconcile(binding_for())),
              Error::StateConflict)
        << "no journal";
    ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
    ASSERT_TRUE((*control)->apply(binding_for(), Cancellation{}));
    // The four places are root, staged, previous and failed. The new tree went from staged to root
    // and the old one from root to previous.
    EXPECT_EQ(site.layout(), "new - old -");
    auto pending = (*control)->pending();
    // Two layers: the call succeeded, and it found a journal. After finishing, the call still
    // succeeds but holds no value.
    ASSERT_TRUE(pending && *pending);
    EXPECT_EQ((*pending)->arrangement, Arrangement::NewInPlace);
    EXPECT_EQ((*pending)->journal.phase, Phase::NewActive);
    // Applied is not completed; the answer turns true once the finish call has succeeded.
    EXPECT_EQ((*control)->completed(kOperation, binding_for()), false);

    ASSERT_TRUE((*control)->finish_after_resume_reconcile(binding_for()));
    auto none = (*control)->pending();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ((*control)->completed(kOperation, binding_for()), true);
    // A known operation with a different binding is an error, while an operation never recorded is
    // plainly false.
    EXPECT_EQ(outcome((*control)->completed(kOperation, binding_for(9))),
              Error::RecoveryStateInvalid);
    EXPECT_EQ((*control)->completed("00000000-0000-4000-8000-000000000000", binding_for()), false);
    EXPECT_EQ(site.layout(), "new - old -") << "nothing deletes a tree";
}

TEST(RestoreControl, RollbackFromEachArrangementEndsWithTheOldTreeInPlace) {
    // From Staged straight to RolledBack; from NewInPlace through BothAside.
    for (const bool applied : {false, true}) {
        SwapSite site;
        auto control = site.open();
        ASSERT_TRUE(control);
        ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
        if (applied) {
            ASSERT_TRUE((*control)->apply(binding_for(), Cancellation{}));
        }
        ASSERT_TRUE((*control)->rollback(binding_for()));
        // Both starting points end alike: the new tree is kept under the failed name, whether it
        // came from staged or from root.
        EXPECT_EQ(site.layout(), "old - - new");
        EXPECT_EQ(journal_on_disk(site).phase, Phase::RolledBack);
        EXPECT_EQ(outcome((*control)->apply(binding_for(), Cancellation{})), Error::StateConflict);
        ASSERT_TRUE((*control)->finish_after_resume_reconcile(binding_for()));
        // Completed says that the operation was finished, not that the new tree won; a rollback
        // counts too.
        EXPECT_EQ((*control)->completed(kOperation, binding_for()), true);
    }
}

TEST(RestoreControl, CancellationHoldsOnlyBeforeAnythingMoved) {
    SwapSite site;
    auto control = site.open();
    ASSERT_TRUE(control);
    ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
    const std::string before = read_file(site.control + "/restore.json");
    Cancellation cancel;
    cancel.cancel();
    EXPECT_EQ(outcome((*control)->apply(binding_for(), cancel)), Error::Cancelled);
    // Byte for byte the same journal, so not even an intent was recorded before the cancellation
    // took effect.
    EXPECT_EQ(read_file(site.control + "/restore.json"), before);
    EXPECT_EQ(site.layout(), "old new - -");

    // Old tree aside (as a crash after the first rename leaves it): the flag is ignored.
    ASSERT_EQ(::rename(site.root.c_str(), site.previous.c_str()), 0);
    // The phase has to be moved along with the directory, because a journal that disagrees with
    // the disk is refused as a conflict.
    Journal j = journal_on_disk(site);
    j.phase = Phase::OldMoved;
    put_journal(site, j);
    ASSERT_TRUE((*control)->apply(binding_for(), cancel));
    EXPECT_EQ(site.layout(), "new - old -");
}

TEST(RestoreControl, AfterTheSecondRenameApplyOnlyRecordsTheNewTree) {
    SwapSite site;
    auto control = site.open();
    ASSERT_TRUE(control);
    ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
    ASSERT_TRUE((*control)->apply(binding_for(), Cancellation{}));
    // Sets the record back to the intent while the trees stay swapped, as a crash between the
    // second rename and its journal write would leave them.
    Journal j = journal_on_disk(site);
    j.phase = Phase::MoveNewIntent;
    put_journal(site, j);
    auto pending = (*control)->pending();
    ASSERT_TRUE(pending && *pending);
    EXPECT_EQ((*pending)->arrangement, Arrangement::NewInPlace);
    EXPECT_EQ((*pending)->journal.phase, Phase::MoveNewIntent);

    // Renames and directory listings share one counter. The journal write accounts for one rename,
    // so a total of 1 leaves no room for a listing or a directory rename.
    sys::arm(testing::counting(sys::Rename | sys::List));
    DisarmOnExit disarm;
    ASSERT_TRUE((*control)->apply(binding_for(), Cancellation{}));
    EXPECT_EQ(sys::counted(), 1u) << "one journal write, no tree walk, no directory rename";
    EXPECT_EQ(journal_on_disk(site).phase, Phase::NewActive);
}

TEST(RestoreControl, APhaseTheDiskDoesNotAllowIsAConflict) {
    SwapSite site;
    auto control = site.open();
    ASSERT_TRUE(control);
    ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
    Journal j = journal_on_disk(site);
    // Claims the new tree is active while the layout is still "old new - -".
    j.phase = Phase::NewActive;
    put_journal(site, j);
    EXPECT_EQ(outcome((*control)->pending()), Error::StateConflict);
    j.phase = Phase::Prepared;
    put_journal(site, j);
    // The opposite mismatch: the journal says nothing has moved, but the old tree is already
    // aside.
    ASSERT_EQ(::rename(site.root.c_str(), site.previous.c_str()), 0);
    EXPECT_EQ(outcome((*control)->finish_after_resume_reconcile(binding_for())),
              Error::StateConflict);
    // Puts the old tree back so that the directory made next is the sole irregularity.
    ASSERT_EQ(::rename(site.previous.c_str(), site.root.c_str()), 0);
    make_dir(site.failed);
    EXPECT_EQ(outcome((*control)->pending()), Error::RestoreRootChanged) << "a stranger directory";
}

TEST(RestoreControl, AStagedTreeWithALinkOrHardLinkNeverMoves) {
    struct Case {
        const char* what;
        std::function<void(const SwapSite&)> spoil;
        Error expected;
    };
    // Every case spoils the tree after begin has accepted it, so apply has to inspect the tree
    // itself before the first rename.
    const Case cases[] = {
        {"a symbolic link deep inside",
         [](const SwapSite& s) { ::symlink("/etc", (s.staged + "/vault/notes/link").c_str()); },
         Error::Unsafe},
        {"a second hard link",
         [](const SwapSite& s) {
             ::link((s.staged + "/settings.json").c_str(), (s.parent + "/outside").c_str());
         },
         Error::Unsafe},
        {"a FIFO", [](const SwapSite& s) { ::mkfifo((s.staged + "/pipe").c_str(), 0600); },
         Error::Unsafe},
        {"a staged tree others may read",
         [](const SwapSite& s) { ::chmod(s.staged.c_str(), 0755); }, Error::Unsafe},
        {"a staged tree of a foreign owner",
         [](const SwapSite& s) { ASSERT_EQ(::chown(s.staged.c_str(), 65534, 65534), 0); },
         Error::Unsafe},
    };
    for (const auto& c : cases) {
        // Giving a tree away needs root, as in CI.
        if (::geteuid() != 0 &&
            std::string_view(c.what).find("foreign") != std::string_view::npos) {
            continue;
        }
        SwapSite site;
        auto control = site.open();
        ASSERT_TRUE(control);
        ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
        c.spoil(site);
        EXPECT_EQ(outcome((*control)->apply(binding_for(), Cancellation{})), c.expected) << c.what;
        // Still Prepared: the inspection comes before any intent is written.
        EXPECT_EQ(journal_on_disk(site).phase, Phase::Prepared) << c.what;
        // Plain existence is checked because some cases alter the staged tree, which layout would
        // then report as "?".
        EXPECT_TRUE(exists(site.root) && exists(site.staged) && !exists(site.previous)) << c.what;
    }
}

TEST(RestoreControl, AFileAddedDuringTheWalkIsAChange) {
    SwapSite site;
    auto control = site.open();
    ASSERT_TRUE(control);
    ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
    const std::string intruder = site.staged + "/late.md";
    // The hook holds the path by reference. The guard is declared after the path and so destroyed
    // before it, which disarms the hook while the path is still alive.
    sys::arm(testing::hooking(sys::List, 1, [&] { write_file(intruder, "late"); }));
    DisarmOnExit disarm;
    EXPECT_EQ(outcome((*control)->apply(binding_for(), Cancellation{})), Error::DigestChanged);
    EXPECT_EQ(journal_on_disk(site).phase, Phase::Prepared);
}

TEST(RestoreControl, TheStagedTreeMayHoldTenThousandEntriesButNotOneMore) {
    for (const int extra : {0, 1}) {
        SwapSite site;
        // The test trees hold 6 entries; fill up to the bound with empty files in two folders.
        const int have = static_cast<int>(site.new_tree.size());
        make_dir(site.staged + "/bulk");
        // With 6 entries present and the folder itself counted as one, 10,000 - 6 - 1 = 9,993
        // files make exactly 10,000. The second round writes 9,994 and reaches 10,001. The staged
        // root is not counted.
        for (int i = 0; i < 10'000 - have - 1 + extra; ++i) {
            write_file(site.staged + "/bulk/" + std::to_string(i), "");
        }
        auto control = site.open();
        ASSERT_TRUE(control);
        ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
        const auto r = (*control)->apply(binding_for(), Cancellation{});
        if (extra == 0) {
            EXPECT_TRUE(r);
            EXPECT_TRUE(exists(site.previous));
        } else {
            // The limit is met before anything moves, so the journal and both trees stay as they
            // were.
            EXPECT_EQ(outcome(r), Error::ArchiveLimit);
            EXPECT_EQ(journal_on_disk(site).phase, Phase::Prepared);
            EXPECT_TRUE(exists(site.staged) && !exists(site.previous));
        }
    }
}

TEST(RestoreControl, TheStagePathIsBesideTheDataRoot) {
    SwapSite site;
    auto control = site.open();
    ASSERT_TRUE(control);
    EXPECT_EQ((*control)->stage_path(kOperation), site.staged);
    // The argument must be an operation id; a relative path is refused instead of being joined
    // into the result.
    EXPECT_EQ(outcome((*control)->stage_path("../x")), Error::Unsafe);
}

}  // namespace
}  // namespace orvel::backup
