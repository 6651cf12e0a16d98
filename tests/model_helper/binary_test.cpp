// The real program through pipes, as its caller runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "scripted.hpp"

// Handed to posix_spawn so that the helper inherits this process's environment.
extern char** environ;

namespace {

// What one run left behind. `status` is the raw value from waitpid and must be read with WIFEXITED
// and its relatives; `out` stays empty when the output was closed early.
struct Finished {
    std::string out, err;
    int status = 0;
    int writeError = 0;  // errno of a failed write of the request
};

// Sole owner of a descriptor, with -1 for none. Copying is disabled because two owners would close
// the same number twice. reset() may be called repeatedly, so runHelper can close an end early and
// leave the rest to the destructor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Returns at end of file or on a read error, with what has arrived so far. A pipe reaches its end
// only once every write end is closed, so the caller must first give up its own copy.
std::string readAll(int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// Writes `input`, closes standard input, reads both outputs to their end and waits.
// With closeOutputEarly the caller's end of standard output is closed before the helper writes.
Finished runHelper(const std::string& input, bool closeOutputEarly = false) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original descriptors out of the helper; the copies dup2 makes on 0,
    // 1 and 2 don't carry the flag. If the helper inherited the write end of its own input, it
    // would never see that input end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    Fd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]), errRead(err[0]),
        errWrite(err[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    // The helper must ignore SIGPIPE itself, whatever it inherits.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and this process ignores SIGPIPE from the first
    // run onwards. Without the reset, later helpers would inherit that and the test would prove
    // nothing.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    char path[] = SYSTEM_MODEL_HELPER_PATH;
    char* argv[] = {path, nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the result is compared with 0 and errno
    // isn't consulted.
    const int spawned = ::posix_spawn(&pid, path, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(spawned, 0);
    // The helper now has its own copies. Keeping `outWrite` or `errWrite` open here would make
    // readAll wait forever, and keeping `inRead` would hide a helper that stopped reading.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    if (closeOutputEarly) outRead.reset();

    // Written from a thread of its own, as a caller would while it waits for the answer; a
    // broken pipe shows as EPIPE rather than a signal.
    ::signal(SIGPIPE, SIG_IGN);
    Finished f;
    // The thread touches only `inWrite` and `f.writeError` while this thread fills `f.out` and
    // `f.err`. The join below must come before `f` is returned.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) {
            // A pipe may take only part of the data, so `done` tracks how far the request has got.
            const ssize_t n = ::write(inWrite.get(), input.data() + done, input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                f.writeError = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // Closing the pipe is what tells the helper that the request is complete.
        inWrite.reset();
    });
    if (!closeOutputEarly) f.out = readAll(outRead.get());
    f.err = readAll(errRead.get());
    writer.join();
    EXPECT_EQ(::waitpid(pid, &f.status, 0), pid);
    return f;
}

}  // namespace

TEST(ModelHelperBinary, AnswersOneJsonLineAndExitsZeroOnLinux) {
    struct Case {
        const char* what;
        std::string input;
        std::string requestID;
        std::string code;
        bool contextSize;
    };
    // An unreadable request yields no id to echo, so its answer has an empty `request_id` and no
    // context size.
    const Case cases[] = {
        {"status", baseRequest("status").dump(), "req-1", "device_not_eligible", true},
        {"generate", baseRequest("generate").dump(), "req-1", "device_not_eligible", true},
        {"unreadable", "not json", "", "bridge_protocol_error", false},
    };
    for (const auto& c : cases) {
        const Finished f = runHelper(c.input);
        ASSERT_TRUE(WIFEXITED(f.status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(f.status), 0) << c.what;
        EXPECT_EQ(f.err, "") << c.what;
        ASSERT_FALSE(f.out.empty()) << c.what;
        EXPECT_EQ(f.out.back(), '\n') << c.what;
        // The first newline must also be the last byte: for 200 bytes of output, find() has to
        // return 199.
        EXPECT_EQ(f.out.find('\n'), f.out.size() - 1) << c.what << ": exactly one line";
        const auto e = nlohmann::json::parse(f.out);
        EXPECT_EQ(e["version"], 1) << c.what;
        EXPECT_EQ(e["type"], "error") << c.what;
        EXPECT_EQ(e["code"], c.code) << c.what;
        EXPECT_EQ(e["request_id"], c.requestID) << c.what;
        EXPECT_EQ(e.contains("context_size"), c.contextSize) << c.what;
        if (c.contextSize) {
            EXPECT_EQ(e["status"], c.code) << c.what;
        }
        EXPECT_EQ(e["metadata"]["model_id"], "system-default") << c.what;
        EXPECT_FALSE(e["metadata"]["os_build"].get<std::string>().empty()) << c.what;
        EXPECT_FALSE(e["metadata"].contains("helper_features")) << c.what;
        EXPECT_GE(e["elapsed_ms"].get<std::int64_t>(), 0) << c.what;
    }
}

TEST(ModelHelperBinary, ARequestPastTheLimitIsReadToItsEndAndAnsweredWithTheError) {
    // The prompts are 1,048,577 and 4,194,304 bytes, and the JSON around them makes each request
    // longer still.
    for (const std::size_t size : {std::size_t{(1u << 20) + 1}, std::size_t{4u << 20}}) {
        auto request = baseRequest("generate");
        request["prompt"] = std::string(size, 'x');
        const Finished f = runHelper(request.dump());
        // A helper that quit at the limit would close its input, and the rest of the write would
        // fail with EPIPE. Zero shows that it took in the whole request.
        EXPECT_EQ(f.writeError, 0) << size << ": the caller's write broke off";
        ASSERT_TRUE(WIFEXITED(f.status)) << size;
        EXPECT_EQ(WEXITSTATUS(f.status), 0) << size;
        ASSERT_FALSE(f.out.empty()) << size;
        EXPECT_EQ(nlohmann::json::parse(f.out)["code"], "bridge_protocol_error") << size;
    }
}

// Nobody can read the answer, so writing it fails. The helper must take that as an error return
// and still exit with 0, not die from SIGPIPE.
TEST(ModelHelperBinary, AReaderThatClosesEarlyDoesNotKillTheHelper) {
    const Finished f = runHelper(baseRequest("status").dump(), /*closeOutputEarly=*/true);
    ASSERT_TRUE(WIFEXITED(f.status)) << "ended by signal " << WTERMSIG(f.status);
    EXPECT_EQ(WEXITSTATUS(f.status), 0);
}
