/*
 * Runs the sidecar supervisor against a real child process, linked into a temporary resource
 * folder, and checks what it publishes, logs and records. A test writes a line script for that
 * child, calls spawn_sidecar and then waits on the events, logs and page scripts that FakeHost
 * collects. Generation numbers tie the cases together: an accepted start takes the next number, a
 * failure or a kill moves it on, and a result that belongs to an older number must have no effect.
 * The child records in the shared state have their own locks, separate from the host's lock over
 * its lists. A few cases near the end call the environment and data root functions directly,
 * without a child.
 */
#include "orvel/sidecar/sidecar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fake_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::testing::FakeHost;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The port opened by serving() accepts this token, and the handshake lines spell the same text out
// as tok-123, so the literals have to change together with it.
constexpr const char* kToken = "tok-123";
// These texts are compared as whole log lines behind the prefix "[orvel] ", so a message that
// differs by one character makes failed_with return false.
constexpr const char* kHandshakeFailed = "Ungültiger Sidecar-Handshake (Port oder Token fehlt)";
constexpr const char* kEndedBeforeReady = "Sidecar-Prozess endete vor dem Ready-Handshake";
// Expected as well when the service ends after it was published, not just during the first probe.
constexpr const char* kEndedWhileProbing = "Sidecar-Prozess endete während der Readiness-Prüfung";
constexpr const char* kNotReady =
    "Sidecar antwortet nicht innerhalb der Cold-Start-Frist auf /api/auth/me";

// Gives each test a fresh folder and a fresh host, so generation numbers start from the same state
// and no child record carries over from the test before.
class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvel-sidecar-test-XXXXXX").string();
        // mkdtemp replaces the six X in place, which is why the pattern is a writable string and
        // root_ is taken from it only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "res" / "orvel-sidecar");
        fs::create_directories(root_ / "data" / "bundled-companions");
        // The fake stands under the name the supervisor looks up. Being a link in this test's own
        // folder, it can be removed or replaced by a case without touching the real executable.
        fs::create_symlink(FAKE_SIDECAR, root_ / "res" / "orvel-sidecar" / "orvel-sidecar");
        host_->resources = root_ / "res";
        host_->dirs = {root_ / "data", root_ / "data" / "bundled-companions"};
        // Upper limit for the readiness probe. Cases that need a quick failure or a probe that
        // outlasts the test set another value before they start the child.
        host_->probe.deadline = 3s;
    }

    void TearDown() override {
        // The kill has to come before the wait: a service that is still running gives exit_proven
        // nothing to find, and the wait would use up its five seconds.
        orvel::kill_sidecar(host_);
        // Let the reader record the end before the files go away.
        FakeHost::poll_until([&] { return exit_proven(); }, 5s);
        // With an error code remove_all reports a cleanup problem here instead of throwing, so
        // leftovers do not fail a test that passed.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Opening the file empties it, so the last call before a start decides what the child does.
    // The stream is closed on return, which puts the complete script on disk before spawn_sidecar
    // runs.
    void scenario(const std::vector<std::string>& lines) {
        std::ofstream out(root_ / "res" / "orvel-sidecar" / "scenario");
        for (const auto& line : lines) out << line << '\n';
    }
    // The usual opening: a port that serves the user record for kToken.
    void serving(std::vector<std::string> lines, const char* reply = "user") {
        // The port must be open and answering before any handshake line is printed, hence the
        // insertion at the front. For example {"out done"} with reply "401" becomes listen, serve
        // 401 tok-123, out done.
        lines.insert(lines.begin(), {"listen", std::string("serve ") + reply + " " + kToken});
        scenario(lines);
    }

    // No spawn at all counts as proven. Otherwise the last exit must be the same generation and
    // pid as the last spawn, so the end of an earlier child is not enough. Both locks are held
    // together, spawned before exit, so that the two records are compared at one moment.
    bool exit_proven() {
        auto& s = host_->state;
        std::lock_guard a(s.last_spawned_lock);
        std::lock_guard b(s.last_exit_lock);
        return !s.last_spawned || s.last_spawned == s.last_exit;
    }

    // Tests read the handle and the page scripts as soon as this returns true, so they rely on the
    // ready event coming after both are in place.
    bool published() {
        return host_->wait_for([&] {
            return std::any_of(host_->events.begin(), host_->events.end(),
                               [](const auto& e) { return e.event == orvel::kSidecarReadyEvent; });
        });
    }
    // Callers check the counter, the emptied handle and the failure script directly afterwards, so
    // the log line has to be written after those changes.
    bool failed_with(const std::string& message) {
        return host_->wait_for([&] {
            return std::find(host_->logs.begin(), host_->logs.end(), "[orvel] " + message) !=
                   host_->logs.end();
        });
    }
    bool logged(const std::string& line) {
        return host_->wait_for([&] {
            return std::find(host_->logs.begin(), host_->logs.end(), line) != host_->logs.end();
        });
    }
    // Returns a copy, so that a test can walk through the lines without holding the lock while
    // further output of the child arrives.
    std::vector<std::string> logs() {
        auto lock = host_->lock();
        return host_->logs;
    }
    std::vector<FakeHost::Emitted> events() {
        auto lock = host_->lock();
        return host_->events;
    }
    // Keeps the recorded order, which lets tests take index 0 as the start script and index 1 as
    // the script of the outcome.
    std::vector<std::string> main_scripts() {
        auto lock = host_->lock();
        std::vector<std::string> out;
        for (const auto& s : host_->scripts) out.push_back(s.text);
        return out;
    }
    std::map<std::string, std::string> read_env(const fs::path& file) {
        std::map<std::string, std::string> env;
        FakeHost::poll_until([&] { return fs::exists(file); });
        // The file exists from the moment it is opened for writing, before its contents are there.
        // The pause gives the child time to finish it.
        std::this_thread::sleep_for(20ms);
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first equals sign, so A=b=c gives A with the value b=c. In a line
            // without one, such as the rest of a value that contains a line break, npos + 1 wraps
            // to 0 and the line becomes both name and value.
            auto eq = line.find('=');
            env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return env;
    }

    fs::path root_;
    std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

// ---- The handshake table -------------------------------------------------------------------

struct HandshakeCase {
    // Also becomes the suffix of the test name, so it may hold only letters, digits and
    // underscores and must be unique in the table.
    const char* name;
    std::vector<std::string> lines;  // after "listen" and "serve user kToken"
    const char* failure;             // null: published with kToken
};

// Combines the fixture with one table row, so each row runs with its own folder, host and child.
class Handshake : public Supervisor, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, PublishesOrFailsAsTheLinesSay) {
    const auto& c = GetParam();
    serving(c.lines);
    auto g = orvel::spawn_sidecar(host_);
    ASSERT_TRUE(g.has_value());
    if (c.failure == nullptr) {
        ASSERT_TRUE(published()) << c.name;
        auto info = orvel::orvel_sidecar_info(host_, "main");
        ASSERT_TRUE(info.has_value());
        // The real port is chosen at run time, so it can only be told apart from 0, the value of
        // an unpublished handle.
        EXPECT_NE(info->port, 0);
        EXPECT_EQ(info->token, kToken);
        // A successful start leaves the counter where spawn_sidecar put it; the failing rows below
        // expect it one further.
        EXPECT_EQ(orvel::generation(host_), *g);
        return;
    }
    ASSERT_TRUE(failed_with(c.failure)) << c.name;
    // The failure takes a number of its own. With the first start as generation 1 the counter now
    // stands at 2, and whatever still belongs to 1 is stale.
    EXPECT_EQ(orvel::generation(host_), *g + 1);
    EXPECT_EQ(orvel::current_handle_snapshot(host_->state), orvel::SidecarHandle{});
    EXPECT_TRUE(events().empty());
    // The failed child is killed and its end still recorded, so the next start is accepted.
    ASSERT_TRUE(FakeHost::poll_until([&] { return exit_proven(); }));
    EXPECT_TRUE(orvel::spawn_sidecar(host_).has_value());
}

// {port} stands for the port the child listens on. The last port line decides even when it is
// unreadable: abc followed by the real port publishes, the reverse order fails. A port above 65535
// such as 70000 is refused, and so is -1, while a plus sign and surrounding blanks are accepted.
// The ready line must follow both values and match apart from blanks, so with a trailing mark it
// does not count and the child's exit decides. A wrong token passes the handshake and fails later,
// at the probe.
INSTANTIATE_TEST_SUITE_P(
    Lines, Handshake,
    ::testing::Values(
        HandshakeCase{"port_token_ready",
                      {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=tok-123",
                       "out QEL_SIDECAR_READY"},
                      nullptr},
        HandshakeCase{"token_before_port",
                      {"out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_PORT={port}",
                       "out QEL_SIDECAR_READY"},
                      nullptr},
        HandshakeCase{
            "last_port_and_token_win",
            {"out QEL_SIDECAR_PORT=1", "out QEL_SIDECAR_TOKEN=old", "out QEL_SIDECAR_PORT={port}",
             "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY"},
            nullptr},
        HandshakeCase{"plus_sign_and_blanks",
                      {"out   QEL_SIDECAR_PORT= +{port} ", "out QEL_SIDECAR_TOKEN=  tok-123  ",
                       "out   QEL_SIDECAR_READY   "},
                      nullptr},
        HandshakeCase{"crlf_ready",
                      {"out QEL_SIDECAR_PORT={port}\\r", "out QEL_SIDECAR_TOKEN=tok-123\\r",
                       "out QEL_SIDECAR_READY\\r"},
                      nullptr},
        HandshakeCase{"invalid_port_then_valid",
                      {"out QEL_SIDECAR_PORT=abc", "out QEL_SIDECAR_PORT={port}",
                       "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY"},
                      nullptr},
        HandshakeCase{
            "negative_port",
            {"out QEL_SIDECAR_PORT=-1", "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY"},
            kHandshakeFailed},
        HandshakeCase{"port_above_u16",
                      {"out QEL_SIDECAR_PORT=70000", "out QEL_SIDECAR_TOKEN=tok-123",
                       "out QEL_SIDECAR_READY"},
                      kHandshakeFailed},
        HandshakeCase{"valid_port_then_invalid",
                      {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_PORT=abc",
                       "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY"},
                      kHandshakeFailed},
        HandshakeCase{
            "empty_port",
            {"out QEL_SIDECAR_PORT=", "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY"},
            kHandshakeFailed},
        HandshakeCase{"ready_before_token",
                      {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_READY",
                       "out QEL_SIDECAR_TOKEN=tok-123"},
                      kHandshakeFailed},
        HandshakeCase{
            "blank_token",
            {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=   ", "out QEL_SIDECAR_READY"},
            kHandshakeFailed},
        HandshakeCase{"ready_with_trailing_mark_is_no_ready",
                      {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=tok-123",
                       "out QEL_SIDECAR_READY!", "exit 0"},
                      kEndedBeforeReady},
        HandshakeCase{
            "exit_before_ready", {"out QEL_SIDECAR_PORT={port}", "exit 3"}, kEndedBeforeReady},
        HandshakeCase{
            "wrong_token_gets_401",
            {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=other", "out QEL_SIDECAR_READY"},
            kNotReady}),
    [](const auto& param) { return std::string(param.param.name); });

// The second port, token and ready lines arrive after the handshake is complete. They must neither
// replace the published handle nor cause a second publication.
TEST_F(Supervisor, LinesAfterReadyAreOnlyLoggedAndATokenLineNeverVerbatim) {
    serving({"out starting up", "err warming", "out QEL_SIDECAR_PORT={port}",
             "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY", "out QEL_SIDECAR_PORT=1",
             "out QEL_SIDECAR_TOKEN=second-secret", "out  QEL_SIDECAR_READY", "out done"});
    ASSERT_TRUE(orvel::spawn_sidecar(host_).has_value());
    ASSERT_TRUE(published());
    // This is the last line of the script, so waiting for it covers the standard output printed
    // before it, and the copy taken next holds those lines.
    ASSERT_TRUE(logged("[sidecar] done"));
    auto lines = logs();
    EXPECT_THAT(lines, Contains("[sidecar] starting up"));
    EXPECT_THAT(lines, Contains("[sidecar] warming"));
    EXPECT_THAT(lines, Contains("[sidecar] QEL_SIDECAR_PORT=1"));
    EXPECT_THAT(lines, Contains("[sidecar] QEL_SIDECAR_TOKEN=[redacted]"));
    // Of the two blanks in the script line one ends the word "out" and the other belongs to the
    // text. Seeing it here shows that output is logged untrimmed.
    EXPECT_THAT(lines, Contains("[sidecar]  QEL_SIDECAR_READY"));
    for (const auto& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr("second-secret")));
        // The token used for the publication is held to the same rule as the late one, so
        // redaction may not depend on whether the handshake is over.
        EXPECT_THAT(line, Not(HasSubstr(kToken)));
    }
    // A wrong second event cannot be waited for, so it gets 100 ms to turn up before the count is
    // taken.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(orvel::current_handle_snapshot(host_->state).token, kToken);
}

// ---- Publication and failure as the page sees them ------------------------------------------

TEST_F(Supervisor, PublicationTellsTheMainWindowAllWindowsAndBringsItForward) {
    serving(
        {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=tok\"123", "out QEL_SIDECAR_READY"});
    // Replaces the script written just above, because serving() announces kToken to the port while
    // this child has to accept a token with a quote in it. That quote checks the escaping in both
    // the page script and the event payload.
    scenario({"listen", "serve user tok\"123", "out QEL_SIDECAR_PORT={port}",
              "out QEL_SIDECAR_TOKEN=tok\"123", "out QEL_SIDECAR_READY"});
    host_->state.generation.store(41);  // the backup runtime's hint
    auto g = orvel::spawn_sidecar(host_);
    // The start adds one to whatever the counter holds, here 41 + 1, instead of counting from its
    // own beginning.
    ASSERT_EQ(g, 42u);
    ASSERT_TRUE(published());
    // The companion window may read the handle just as the main window may; the next test shows a
    // window that is refused.
    auto info = orvel::orvel_sidecar_info(host_, "desktop-companion");
    ASSERT_TRUE(info.has_value());
    auto port = std::to_string(info->port);
    auto scripts = main_scripts();
    ASSERT_EQ(scripts.size(), 2u);
    // The start script clears both the old handle and an old failure mark, so a page that stays
    // open across a restart shows neither.
    EXPECT_EQ(scripts[0],
              "window.__QEL_SIDECAR_GENERATION__ = 42; delete window.__QEL_SIDECAR__; delete "
              "window.__QEL_SIDECAR_FAILED__;");
    // The publication script checks the number inside the page. A page that knows none or stands
    // at 42 takes the handle, while one that has moved on to 43 ignores a script that arrives
    // late.
    EXPECT_EQ(scripts[1],
              "if (typeof window.__QEL_SIDECAR_GENERATION__ === \"undefined\" || "
              "window.__QEL_SIDECAR_GENERATION__ === 42) { window.__QEL_SIDECAR_GENERATION__ = 42; "
              "delete window.__QEL_SIDECAR_FAILED__; window.__QEL_SIDECAR__ = { port: " +
                  port + ", token: \"tok\\\"123\" }; }");
    auto emitted = events();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].payload, "{\"port\":" + port + ",\"token\":\"tok\\\"123\"}");
    auto lock = host_->lock();
    EXPECT_EQ(host_->activations, 1);
    EXPECT_EQ(host_->shows, 1);  // no companion controller: shown directly
}

TEST_F(Supervisor, InfoRefusesOtherWindowsAndIsEmptyUntilPublication) {
    scenario({"listen", "out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=tok-123",
              "out QEL_SIDECAR_READY"});  // listens but never answers: probing
    // Far longer than the test runs, so the probe cannot time out and turn the waiting state into
    // a failure while it is being examined.
    host_->probe.deadline = 60s;
    ASSERT_TRUE(orvel::spawn_sidecar(host_).has_value());
    auto refused = orvel::orvel_sidecar_info(host_, "settings");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Fenster 'settings' darf die Orvel-Sidecar-Verbindung nicht lesen.");
    // Leaves time for the handshake lines to arrive, so the checks below cover a service that is
    // being probed and not merely one that has yet to speak.
    std::this_thread::sleep_for(100ms);
    // Before publication a permitted window gets an empty handle and no error. ulko_endpoint
    // reports the same state as an error marked retryable, so its callers can tell waiting from
    // refusal.
    EXPECT_EQ(orvel::orvel_sidecar_info(host_, "main"), orvel::SidecarHandle{});
    auto endpoint = orvel::ulko_endpoint(host_->state);
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().code, "sidecar_unavailable");
    EXPECT_EQ(endpoint.error().message, "Der lokale Orvel-Service ist noch nicht bereit.");
    EXPECT_TRUE(endpoint.error().retryable);
}

TEST_F(Supervisor, FailureTellsThePageAndWritesTheMessageOnce) {
    serving(
        {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY"},
        "401");
    // An answer of 401 does not count as ready, so a short deadline keeps the wait for the failure
    // short.
    host_->probe.deadline = 300ms;
    auto g = orvel::spawn_sidecar(host_);
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(failed_with(kNotReady));
    auto scripts = main_scripts();
    ASSERT_EQ(scripts.size(), 2u);
    // The failure script carries the new number. With g = 1 the page moves to 2, so a publication
    // script for generation 1 that came later would fail its own check in the page.
    EXPECT_EQ(scripts[1], "window.__QEL_SIDECAR_GENERATION__ = " + std::to_string(*g + 1) +
                              "; delete window.__QEL_SIDECAR__; window.__QEL_SIDECAR_FAILED__ = "
                              "true;");
    // The flag has to fall on the failure path too, or the failed start would still count as one
    // under way.
    EXPECT_FALSE(host_->state.starting.load());
    auto lines = logs();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[orvel] " + std::string(kNotReady)), 1);
}

TEST_F(Supervisor, ServiceEndingAfterPublicationFailsTheGeneration) {
    // The pause between the ready line and the exit leaves room for the publication. Without it
    // the service could end during its first probe, and published() would not become true.
    serving({"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=tok-123",
             "out QEL_SIDECAR_READY", "sleep 1000", "exit 0"});
    auto g = orvel::spawn_sidecar(host_);
    ASSERT_TRUE(published());
    ASSERT_TRUE(failed_with(kEndedWhileProbing));
    EXPECT_EQ(orvel::generation(host_), *g + 1);
    // The handle is emptied when the counter moves, so neither a window nor ulko_endpoint hands
    // out the port of a process that has ended.
    EXPECT_EQ(orvel::orvel_sidecar_info(host_, "main"), orvel::SidecarHandle{});
    EXPECT_FALSE(orvel::ulko_endpoint(host_->state).has_value());
}

TEST_F(Supervisor, ServiceEndingWhileTheGateIsBlockedIsOnlyRecorded) {
    serving(
        {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY"});
    auto g = orvel::spawn_sidecar(host_);
    ASSERT_TRUE(published());
    auto endpoint = orvel::ulko_endpoint(host_->state);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->token, kToken);

    // Must be set before the signal goes out. The end can be noticed at once, and with the gate
    // still open it would be treated as a failure, as in the test before this one.
    host_->gate_blocked = true;
    std::uint32_t pid = 0;
    {
        std::lock_guard lock(host_->state.child_lock);
        // Copied while the lock is held, since the comparison further down runs after it has been
        // released.
        pid = host_->state.child->pid;
        ASSERT_TRUE(host_->state.child->child.send_signal(SIGTERM).has_value());
    }
    ASSERT_TRUE(FakeHost::poll_until([&] { return exit_proven(); }));
    {
        std::lock_guard lock(host_->state.last_exit_lock);
        // Generation and pid are recorded as a pair. A system may hand out a pid again, so the
        // number alone would not say which start has ended.
        EXPECT_EQ(host_->state.last_exit, (orvel::ChildRecord{*g, pid}));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(orvel::generation(host_), *g);
    // The two scripts are those of the start and the publication; a reported failure would have
    // added a third.
    EXPECT_EQ(main_scripts().size(), 2u);
    for (const auto& line : logs()) EXPECT_THAT(line, Not(HasSubstr("[orvel]")));
}

// ---- Refused starts --------------------------------------------------------------------------

TEST_F(Supervisor, RefusesASecondStartWhileTheFirstIsStarting) {
    serving(
        {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY"});
    // Holds the work of the first start back, so the second call is certain to meet it unfinished.
    // Without this the result would depend on timing.
    host_->defer_tasks = true;
    auto first = orvel::spawn_sidecar(host_);
    ASSERT_EQ(first, 1u);
    auto second = orvel::spawn_sidecar(host_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "sidecar_starting");
    host_->run_deferred();
    ASSERT_TRUE(published());
    // The refused call used up no number: the counter still shows the first start's 1.
    EXPECT_EQ(orvel::generation(host_), 1u);
}

TEST_F(Supervisor, RefusesAStartWhileTheLastExitIsUnprovenAndAcceptsOnceRecorded) {
    serving(
        {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY"});
    auto first = orvel::spawn_sidecar(host_);
    ASSERT_TRUE(published());
    // The first service is running, so its spawn has no matching exit and a second process on the
    // same data is refused.
    auto refused = orvel::spawn_sidecar(host_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "sidecar_exit_unproven");
    // A refusal must not leave the flag set, or the restart further down would be turned away as
    // already starting.
    EXPECT_FALSE(host_->state.starting.load());

    // A backup stops the service: its end is only recorded, then a restart is accepted and the
    // old handle is released without a kill.
    host_->gate_blocked = true;
    {
        std::lock_guard lock(host_->state.child_lock);
        ASSERT_TRUE(host_->state.child->child.send_signal(SIGTERM).has_value());
    }
    ASSERT_TRUE(FakeHost::poll_until([&] { return exit_proven(); }));
    host_->gate_blocked = false;
    auto second = orvel::spawn_sidecar(host_);
    ASSERT_TRUE(second.has_value());
    // The refusal in between took no number, so with the first start at 1 this one is 2.
    EXPECT_EQ(*second, *first + 1);
}

// ---- Stale generations -----------------------------------------------------------------------

TEST_F(Supervisor, AWaiterOfAStaleGenerationChangesNothing) {
    serving(
        {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY"},
        "hang");
    host_->probe.deadline = 400ms;
    auto g = orvel::spawn_sidecar(host_);
    ASSERT_TRUE(g.has_value());
    // Waits until the child is recorded, so that the kill meets a running process. A kill that
    // comes before the launch is the case of the next test but one helper.
    ASSERT_TRUE(FakeHost::poll_until([&] {
        std::lock_guard lock(host_->state.child_lock);
        return host_->state.child.has_value();
    }));
    orvel::kill_sidecar(host_);  // moves the counter past g while its probe still runs
    // Twice the probe deadline. The waiter of g has run out by then, so a script, event or message
    // from it would be visible to the checks.
    std::this_thread::sleep_for(800ms);
    // One step comes from the kill. A failure reported by the old waiter would have made it g + 2.
    EXPECT_EQ(orvel::generation(host_), *g + 1);
    EXPECT_EQ(main_scripts().size(), 1u);  // only the start script
    EXPECT_TRUE(events().empty());
    for (const auto& line : logs()) EXPECT_THAT(line, Not(HasSubstr("[orvel]")));
}

// Children of this test process, from every thread's list.
std::string own_children() {
    std::string all;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        std::string line;
        std::getline(in, line);
        all += line;
    }
    return all;
}

TEST_F(Supervisor, AChildLaunchedAfterTheExitMovedTheCounterIsKilledUnrecorded) {
    serving(
        {"out QEL_SIDECAR_PORT={port}", "out QEL_SIDECAR_TOKEN=tok-123", "out QEL_SIDECAR_READY"});
    // Keeps the launch waiting while the kill moves the counter, so the child is started for a
    // generation that is already past.
    host_->defer_tasks = true;
    ASSERT_TRUE(orvel::spawn_sidecar(host_).has_value());
    orvel::kill_sidecar(host_);
    host_->run_deferred();
    // The control token shows that the start really went ahead. Without this wait the process
    // would have no children simply because nothing had been launched yet.
    ASSERT_TRUE(FakeHost::poll_until([&] {
        std::lock_guard lock(host_->state.control_token_lock);
        return !host_->state.control_token.empty();
    }));
    std::this_thread::sleep_for(50ms);  // the launch follows the token within a millisecond
    EXPECT_TRUE(FakeHost::poll_until([&] { return own_children().empty(); }));
    EXPECT_TRUE(logs().empty());
    EXPECT_TRUE(events().empty());
    std::lock_guard child(host_->state.child_lock);
    EXPECT_FALSE(host_->state.child.has_value());
    std::lock_guard lock(host_->state.last_spawned_lock);
    // A spawn record without a matching exit would block later starts as unproven, so a child
    // killed this way must leave none.
    EXPECT_FALSE(host_->state.last_spawned.has_value());
}

TEST_F(Supervisor, LatePublicationOrFailureOfAnOldGenerationIsDropped) {
    auto& state = host_->state;
    state.generation.store(5);
    // Calling both functions directly with 4 against a counter of 5 produces the late result
    // without depending on timing. The return value false tells the caller that nothing was
    // published.
    EXPECT_FALSE(orvel::publish_handle_if_current(state, 4, {1234, "t"}, host_));
    orvel::fail_sidecar_generation(host_, 4, "late");
    EXPECT_EQ(orvel::generation(host_), 5u);
    EXPECT_TRUE(main_scripts().empty());
    EXPECT_TRUE(logs().empty());
    EXPECT_EQ(orvel::current_handle_snapshot(state), orvel::SidecarHandle{});
}

TEST_F(Supervisor, KillWithoutAChildOnlyMovesTheCounterAndEmptiesTheHandle) {
    host_->state.generation.store(3);
    orvel::kill_sidecar(host_);
    EXPECT_EQ(orvel::generation(host_), 4u);
    // The emptied handle takes the new number as well, 3 + 1 = 4, so the counter and the handle
    // stay in step even when there was no child to end.
    EXPECT_EQ(host_->state.handle.generation, 4u);
    EXPECT_TRUE(host_->state.handle.empty());
    EXPECT_TRUE(main_scripts().empty());
}

// ---- Preparing a start -----------------------------------------------------------------------

TEST_F(Supervisor, ChildGetsTheFilteredEnvironment) {
    auto env_file = root_ / "env.txt";
    // With this single instruction the child prints no handshake; the test looks at nothing but
    // the file it writes.
    scenario({"env " + env_file.string()});
    // Set in the test process so that the child would inherit them. The checks below expect the
    // first three to be missing and the other two to carry fresh values.
    for (const char* name : {"QEL_SIDECAR_TOKEN", "QEL_LOCAL_API_TOKEN", "QEL_BOOTSTRAP_TOKEN",
                             "QEL_SIDECAR_GENERATION", "QEL_BACKUP_CONTROL_TOKEN"}) {
        ::setenv(name, "inherited", 1);
    }
    ::setenv("QEL_DATA_DIR", "/somewhere/else", 1);
    ::setenv("QEL_MEMORY_DB_PATH", "/inherited/memory.db", 1);
    ::setenv("ORVEL_TEST_PASSED_ON", "yes", 1);
    auto g = orvel::spawn_sidecar(host_);
    ASSERT_TRUE(g.has_value());
    auto env = read_env(env_file);

    EXPECT_EQ(env["QEL_DATA_DIR"], (root_ / "data").string());
    EXPECT_EQ(env["ORVEL_BUNDLED_COMPANIONS_DIR"],
              (root_ / "data" / "bundled-companions").string());
    EXPECT_EQ(env["QEL_AUTOMATIONS_V3_READS_ENABLED"], "true");
    EXPECT_EQ(env["QEL_AUTOMATIONS_V3_OVERRIDES_ENABLED"], "true");
    EXPECT_EQ(env["QEL_AUTOMATIONS_V3_CUTOVER"].size(), 251u);
    EXPECT_EQ(env["ORVEL_BUNDLED_EMBEDDINGS_DIR"],
              (root_ / "res" / "embeddings" / "multilingual-e5-small").string());
    EXPECT_EQ(env["QEL_AUTOMATIONS_V3_USER_FILES_ENABLED"], "true");
    EXPECT_EQ(env["QEL_SIDECAR_GENERATION"], std::to_string(*g));
    // Passed through because this start has no restored database; the next test shows one taking
    // its place.
    EXPECT_EQ(env["QEL_MEMORY_DB_PATH"], "/inherited/memory.db");
    EXPECT_EQ(env["ORVEL_TEST_PASSED_ON"], "yes");
    // count is used for missing names because the index operator would insert them into the map.
    EXPECT_EQ(env.count("QEL_SIDECAR_TOKEN"), 0u);
    EXPECT_EQ(env.count("QEL_LOCAL_API_TOKEN"), 0u);
    EXPECT_EQ(env.count("QEL_BOOTSTRAP_TOKEN"), 0u);
    const auto& control = env["QEL_BACKUP_CONTROL_TOKEN"];
    // 64 hexadecimal digits stand for 32 bytes, at two digits each.
    ASSERT_EQ(control.size(), 64u);
    EXPECT_EQ(control.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::lock_guard lock(host_->state.control_token_lock);
    // The state has to keep exactly the text the child received, since the child can recognise
    // later control requests by nothing else it was given here.
    EXPECT_EQ(host_->state.control_token.text(), control);
    // The variables belong to the whole test process, so children of later tests would inherit
    // them if they stayed set.
    for (const char* name : {"QEL_SIDECAR_TOKEN", "QEL_LOCAL_API_TOKEN", "QEL_BOOTSTRAP_TOKEN",
                             "QEL_SIDECAR_GENERATION", "QEL_BACKUP_CONTROL_TOKEN", "QEL_DATA_DIR",
                             "QEL_MEMORY_DB_PATH", "ORVEL_TEST_PASSED_ON"}) {
        ::unsetenv(name);
    }
}

TEST(SidecarEnvironment, RestoredMemoryDatabaseReplacesTheInheritedOneAndLaterNamesWin) {
    auto fixed = orvel::sidecar_environment("/d", "/d/bc", "/r");
    ASSERT_EQ(fixed.size(), 7u);
    // What is inherited gives way to the other arguments: /d replaces /x as the data folder, and
    // the restored /d/memory.db replaces /old.db.
    auto env = orvel::sidecar_child_environment(
        {"PATH=/bin", "QEL_MEMORY_DB_PATH=/old.db", "QEL_DATA_DIR=/x", "QEL_SIDECAR_TOKEN=s",
         "qel_sidecar_token=kept"},
        fixed, std::string(64, 'a'), 9, fs::path("/d/memory.db"));
    EXPECT_THAT(env, Contains("QEL_MEMORY_DB_PATH=/d/memory.db"));
    EXPECT_THAT(env, Contains("QEL_DATA_DIR=/d"));
    EXPECT_THAT(env, Contains("qel_sidecar_token=kept"));  // names compare case-sensitively
    EXPECT_THAT(env, Not(Contains("QEL_SIDECAR_TOKEN=s")));
    EXPECT_THAT(env, Contains("QEL_SIDECAR_GENERATION=9"));
    // Contains would also pass with QEL_DATA_DIR=/x left beside the new entry. The count shows
    // that the old one was replaced and not merely joined by a second.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const auto& e) { return e.starts_with("QEL_DATA_DIR="); }),
              1);
}

TEST_F(Supervisor, MissingExecutableFailsAsUnavailable) {
    fs::remove(root_ / "res" / "orvel-sidecar" / "orvel-sidecar");
    // A folder under the right name shows that a path which merely exists is not accepted as an
    // executable.
    fs::create_directory(root_ / "res" / "orvel-sidecar" / "orvel-sidecar");
    EXPECT_EQ(orvel::sidecar_binary(host_).error(), "worker_unavailable");
    // The start is still accepted and returns a generation. The failed lookup surfaces afterwards
    // through the log, with a code different from the one sidecar_binary returns.
    ASSERT_TRUE(orvel::spawn_sidecar(host_).has_value());
    EXPECT_TRUE(failed_with("sidecar_unavailable"));
    EXPECT_FALSE(host_->state.starting.load());

    host_->resources.reset();
    EXPECT_EQ(orvel::sidecar_binary(host_).error(), "native_path_unavailable");
}

TEST_F(Supervisor, UnlaunchableExecutableFailsWithThePlatformReason) {
    auto path = root_ / "res" / "orvel-sidecar" / "orvel-sidecar";
    fs::remove(path);
    std::ofstream(path) << "not a program\n";
    // A regular file without the right to execute gets past the lookup, so it is the launch itself
    // that fails, and the system's reason ends up in the message.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(orvel::spawn_sidecar(host_).has_value());
    EXPECT_TRUE(failed_with("Sidecar-Start fehlgeschlagen: Permission denied"));
    // A launch that failed must leave no spawn waiting for its exit, or the next start would be
    // refused.
    EXPECT_TRUE(exit_proven());
}

// ---- Data root -------------------------------------------------------------------------------

TEST(DataRoot, DecidesFromTheVariableOrTheUsersDataFolder) {
    const fs::path home = "/home/ada";
    // Blanks around the value are cut off, while the one inside the path is kept.
    EXPECT_EQ(orvel::orvel_data_root_from("  /srv/orvel data  ", home).value(), "/srv/orvel data");
    EXPECT_EQ(orvel::orvel_data_root_from("relative/dir", home).error(),
              "Orvel-Datenpfad muss absolut sein.");
    // A value of nothing but blanks counts as not set, so the default applies and no error is
    // raised.
    EXPECT_EQ(orvel::orvel_data_root_from("   ", home).value(), "/home/ada/.local/share/Orvel");
    EXPECT_EQ(orvel::orvel_data_root_from(std::nullopt, home).value(),
              "/home/ada/.local/share/Orvel");
    EXPECT_EQ(orvel::orvel_data_root_from(std::nullopt, home, "/xdg").value(), "/xdg/Orvel");
    // A relative XDG folder is passed over in favour of the default under the home folder, whereas
    // a relative value of the variable itself is an error.
    EXPECT_EQ(orvel::orvel_data_root_from(std::nullopt, home, "xdg").value(),
              "/home/ada/.local/share/Orvel");
}

}  // namespace
