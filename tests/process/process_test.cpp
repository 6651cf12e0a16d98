/*
 * Starts real programs through run and spawn and checks their output, exit status, signals, input
 * and lifetime. Tests that need only the final result call run, which hands back the collected
 * lines and the status. Those that act on a live child call spawn with the sink of an EventQueue
 * and then read Line and Terminated events from that queue. The command and shell helpers build
 * the request, and the environment they pass is the whole environment of the child, so shell has
 * to supply a PATH itself. Process lookups go through /proc, which ties these tests to Linux.
 */
#include "orvel/process/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace orvel::process;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

Command command(std::filesystem::path program, std::vector<std::string> args = {},
                std::vector<std::string> env = {}) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.environment = std::move(env);
    return c;
}

Command shell(std::string script) {
    return command("/bin/sh", {"-c", std::move(script)}, {"PATH=/usr/bin:/bin"});
}

bool process_gone(std::uint32_t pid) {
    // The second field of stat is the program name in parentheses and may itself contain spaces or
    // a closing parenthesis, so the search runs from the end. In "812 (sleep) Z 1" the state
    // letter stands two characters after the last parenthesis. A zombie counts as gone because it
    // has ended and only waits to be reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content;
    std::getline(stat, content);
    auto close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
}

TEST(Process, ChildSeesExactlyTheGivenEnvironment) {
    ::setenv("ORVEL_PROCESS_TEST_LEAK", "1", 1);
    // ElementsAre wants exactly these two lines, so the variable set in the parent just above
    // would show up as a third one if it leaked.
    auto out = run(command("/usr/bin/env", {}, {"A=1", "B=two words"}));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_THAT(out->stdout_lines, ElementsAre("A=1", "B=two words"));
    EXPECT_TRUE(out->status.success());
}

TEST(Process, DeliversWholeLinesInOrderWithCarriageReturnsDropped) {
    auto out = run(shell("printf 'one\\r\\ntwo\\n\\nthree'; printf 'err\\n' >&2"));
    ASSERT_TRUE(out.has_value());
    // The empty line survives as an empty string, and "three" is delivered although no newline
    // follows it.
    EXPECT_THAT(out->stdout_lines, ElementsAre("one", "two", "", "three"));
    EXPECT_THAT(out->stderr_lines, ElementsAre("err"));
}

TEST(Process, SplitsOverlongLinesIntoBoundedPieces) {
    auto out = run(shell("head -c 70000 /dev/zero | tr '\\0' x; echo"));
    ASSERT_TRUE(out.has_value());
    // Two pieces come out only while kMaxLineBytes is at least 35000 and below 70000; a limit
    // outside that range needs another length here.
    ASSERT_EQ(out->stdout_lines.size(), 2u);
    EXPECT_EQ(out->stdout_lines[0].size(), kMaxLineBytes);
    EXPECT_EQ(out->stdout_lines[1].size(), 70000 - kMaxLineBytes);
}

TEST(Process, ReportsExitCodeAndKillingSignal) {
    auto exited = run(shell("exit 7"));
    ASSERT_TRUE(exited.has_value());
    EXPECT_EQ(exited->status.code, 7);
    // $$ is the pid of the shell itself, so the direct child dies by the signal and has no exit
    // code.
    auto killed = run(shell("kill -TERM $$"));
    ASSERT_TRUE(killed.has_value());
    EXPECT_FALSE(killed->status.code.has_value());
    EXPECT_EQ(killed->status.signal, SIGTERM);
}

TEST(Process, ReportsTheEndWhileAGrandchildStillHoldsTheOutputPipe) {
    EventQueue queue;
    // The background sleep inherits the output pipe and keeps it open for 3 s. The 2 s deadline
    // below is shorter, so an end reported only at end of file would come too late.
    auto child = spawn(shell("sleep 3 & echo started"), queue.sink());
    ASSERT_TRUE(child.has_value());
    bool terminated = false;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!terminated && std::chrono::steady_clock::now() < deadline) {
        auto event = queue.next_for(100ms);
        if (event && std::holds_alternative<Terminated>(*event)) {
            terminated = true;
            EXPECT_EQ(std::get<Terminated>(*event).status.code, 0);
        }
    }
    EXPECT_TRUE(terminated);
}

TEST(Process, RefusesToStartAMissingProgramWithItsReason) {
    auto child = spawn(command("/nonexistent/program"), nullptr);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, ENOENT);
}

TEST(Process, SignalsThroughThePidfdAndNeverAfterTheEnd) {
    EventQueue queue;
    // exec replaces the shell with sleep, so the kill hits the sleeper and leaves no grandchild
    // behind.
    auto child = spawn(shell("exec sleep 30"), queue.sink());
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->kill().has_value());
    auto status = queue.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    // Reaped: the pidfd still names the ended process, so a reused pid is never hit.
    auto again = child->send_signal(SIGTERM);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, ESRCH);
}

TEST(Process, FeedsStandardInputAndClosesItWithTheHandle) {
    EventQueue queue;
    auto child = spawn(command("/bin/cat"), queue.sink());
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->write_stdin("hello\n").has_value());
    { Child released = std::move(*child); }  // closes stdin without killing
    std::vector<std::string> lines;
    // cat ends only at end of input, so this loop would not finish if releasing the handle left
    // stdin open.
    while (auto event = queue.next()) {
        if (auto* line = std::get_if<Line>(&*event)) lines.push_back(line->bytes);
        if (auto* end = std::get_if<Terminated>(&*event)) {
            EXPECT_EQ(end->status.code, 0);
        }
    }
    EXPECT_THAT(lines, ElementsAre("hello"));
}

TEST(Process, WritingToAChildThatClosedItsInputFailsWithoutSigpipe) {
    EventQueue queue;
    // The shell closes its read end but lives on for 0.2 s, so the write after 50 ms meets a
    // running child whose pipe has no reader.
    auto child = spawn(shell("exec 0<&-; sleep 0.2"), queue.sink());
    ASSERT_TRUE(child.has_value());
    std::this_thread::sleep_for(50ms);
    auto written = child->write_stdin(std::string(1 << 17, 'x'));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, EPIPE);
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
    auto pwd = shell("pwd");
    pwd.working_directory = "/tmp";
    auto out = run(pwd);
    ASSERT_TRUE(out.has_value());
    EXPECT_THAT(out->stdout_lines, ElementsAre("/tmp"));
}

TEST(Process, FindsProgramsBesideTheExecutableAndRefusesPaths) {
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    auto found = find_beside_executable(self.filename().string());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, self);
    // An empty name, the dot names and names with a slash could lead out of the folder of the
    // executable or name the folder itself.
    for (std::string name : {"", ".", "..", "../sh", "sub/prog", "/bin/sh"}) {
        EXPECT_FALSE(find_beside_executable(name).has_value()) << name;
    }
    EXPECT_FALSE(find_beside_executable("no-such-program-here").has_value());
}

TEST(Process, ChildrenDieWithTheApplication) {
    // The helper prints the pid of its 30 s sleeper and leaves through _exit. The 5 s deadline is
    // far below those 30 s, so a sleeper that merely ran out could not pass the test.
    auto out = run(command(ORPHAN_HELPER));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->stdout_lines.size(), 1u);
    auto pid = static_cast<std::uint32_t>(std::stoul(out->stdout_lines[0]));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(process_gone(pid));
}

}  // namespace
