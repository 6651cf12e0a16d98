// The backup worker: one short-lived process of the local service's program per request, one JSON
// request on its standard input, one JSON reply on its standard output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal.hpp"
#include "orvel/common/try.hpp"
#include "orvel/sidecar/sidecar.hpp"

#ifndef ORVEL_SOURCE_REVISION
// Taken when the build defines no revision; the text goes out as build.revision in every request
// BackupRuntime::request makes.
#define ORVEL_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace orvel::backup_runtime {
namespace {

// Makes the error side of a Result whatever its value type, since std::unexpected converts to each
// of them; the text is the error code the caller sees.
std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Both ends close-on-exec; the child's end is duplicated onto its standard stream.
struct Pipe {
    backup::UniqueFd read;
    backup::UniqueFd write;
    bool open() {
        int fds[2];
        // pipe2 sets close-on-exec in the same step that makes the descriptors, so a process
        // started by another thread at that moment can't inherit them and hold a stream open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// The outcome of one stream reader.
struct Drained {
    std::string bytes;
    // Set only when at least one byte was dropped; a stream of exactly `limit` bytes doesn't
    // count.
    bool overflow = false;
    // A read error other than EINTR; `bytes` then holds just what arrived before it.
    bool failed = false;
};

// Reads to the end of the stream, keeping at most `limit` bytes. What lies beyond the limit is
// read and dropped, so a chatty worker is never left blocked on a full pipe.
Drained bounded_reader(backup::UniqueFd stream, std::size_t limit) {
    Drained out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(stream.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.failed = true;
            break;
        }
        // Zero means that no write end is open any more, which is why run_worker has to close its
        // own copies before the readers can finish.
        if (n == 0) break;
        const auto got = static_cast<std::size_t>(n);
        if (out.bytes.size() < limit) {
            // With a limit of 10000 and two full reads of 8192, the first is kept whole, the
            // second keeps 1808 and sets overflow, and later reads are dropped in the else branch.
            // Had the second read brought just 1808 bytes, keep would equal got and nothing would
            // overflow.
            const std::size_t keep = std::min(got, limit - out.bytes.size());
            out.bytes.append(buffer, keep);
            if (keep < got) out.overflow = true;
        } else {
            out.overflow = true;
        }
    }
    return out;
}

// The worker's error_code becomes the error text of the request, so only a string of 1 to 64
// characters from a-z, 0-9 and underscore gets through. The test is on form; no list of codes is
// consulted.
bool acceptable_code(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Lookup that can't fail: a missing key or a non-object gives a null value, so calls can be nested
// and only the last result needs a type check. It is a template because requests and replies use
// different JSON types. The reference points into `object` and must not outlive it.
template <class J>
const J& member(const J& object, std::string_view key) {
    // Static, because a reference to it is returned; there is one for each JSON type.
    static const J null_value;
    if (!object.is_object()) return null_value;
    const auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

// Two absolute paths naming the same place, compared component by component.
bool same_path(const std::string& a, const std::string& b) {
    // A path that can't be made absolute matches nothing, not even itself.
    auto left = backup::absolute(a);
    auto right = backup::absolute(b);
    return left && right && *left == *right;
}

}  // namespace

// Blocks until the worker has ended and its streams are closed, then judges the result. Checks
// that need no process come first, then pipes, spawn, threads, the wait loop and the verdict. The
// reply is returned only after exit status 0, an empty standard error, matching ids and ok set to
// true; every other outcome is an error code.
Result<Json> run_worker(const std::filesystem::path& program, const nlohmann::json& request,
                        const backup::Cancellation& cancel, const WorkerOptions& options) {
    // The request as one line of text, within its limit.
    std::string text;
    // dump throws on strings that aren't valid UTF-8, such as a path with stray bytes.
    try {
        text = request.dump();
    } catch (const nlohmann::json::exception&) {
        return fail("invalid_request");
    }
    // A text of exactly the limit is still sent.
    if (text.size() > options.request_limit) return fail("request_limit");

    // A cleared environment; the work directory stands in for every per-user folder.
    const auto& work = member(member(request, "roots"), "work");
    // Without "roots" the inner lookup gives null and so does the outer one, so both omissions end
    // here.
    if (!work.is_string()) return fail("invalid_root");
    const std::string work_dir = work.get<std::string>();
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "QEL_EDITION=alpha"};
    for (const char* name :
         {"HOME", "TMPDIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        environment.push_back(std::string(name) + "=" + work_dir);
    // These pointers refer to the strings in `environment`, which must not grow or change from
    // here until posix_spawn returns. The closing null marks the end of the list.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // argv needs writable characters, so both arguments are held in local strings that live past
    // the spawn.
    std::string program_text = program.string();
    std::string flag = "--backup-worker";
    char* argv[] = {program_text.data(), flag.data(), nullptr};

    // Each pipe is named from the worker's side: it reads from in.read and writes to out.write and
    // err.write, while this process keeps the opposite ends.
    Pipe in;
    Pipe out;
    Pipe err;
    if (!in.open() || !out.open() || !err.open()) return fail("worker_failed");
    posix_spawn_file_actions_t actions;
    // The duplicates made by dup2 lose the close-on-exec flag, so the worker keeps exactly its
    // three standard streams out of these pipes.
    if (::posix_spawn_file_actions_init(&actions) != 0) return fail("worker_failed");
    ::posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // An ignored signal stays ignored across exec. Resetting SIGPIPE gives the worker the default
    // action even if this process ignores it.
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal mask is inherited too; the empty set lets the worker start with nothing blocked,
    // whatever the calling thread blocks.
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    // Its own process group, so that a kill at the deadline also reaches what it started.
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and takes the path as it stands, without
    // searching PATH.
    const int spawned =
        ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return fail("worker_failed");
    // Only the child keeps its ends, so each stream ends when the child (and its children) do.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    // Three threads: the request in, both streams out.
    Drained stdout_result;
    Drained stderr_result;
    // Written by the writer thread without a lock, like the two Drained results by theirs; they
    // may be read only after join_all, which orders the accesses.
    bool write_failed = false;
    // The thread owns the write end but only borrows `text` and `write_failed`, so it must be
    // joined before run_worker returns.
    std::thread writer([&write_failed, &text, fd = std::move(in.write)]() mutable {
        // A worker that closes its input early must fail the request, not end this process.
        sigset_t pipe_signal;
        ::sigemptyset(&pipe_signal);
        ::sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        // A SIGPIPE raised by write stays pending on this thread while blocked. The zero timeout
        // takes it off without waiting, and the loop stops as soon as no SIGPIPE is returned.
        const auto consume = [&pipe_signal] {
            const timespec zero{};
            while (::sigtimedwait(&pipe_signal, nullptr, &zero) == SIGPIPE) {
            }
        };
        // write may take only part of the text: if 65536 of 100000 bytes go through, the next call
        // starts at offset 65536 with 34464 left.
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                write_failed = true;
                consume();
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        // Closing the pipe is what tells the worker that the request is complete.
        fd.reset();
    });
    // The two streams need a thread each: reading one after the other could hang, with the worker
    // blocked on a full standard error while standard output is still awaited.
    std::thread out_reader(
        [&stdout_result, fd = std::move(out.read), limit = options.stdout_limit]() mutable {
            stdout_result = bounded_reader(std::move(fd), limit);
        });
    std::thread err_reader(
        [&stderr_result, fd = std::move(err.read), limit = options.stderr_limit]() mutable {
            stderr_result = bounded_reader(std::move(fd), limit);
        });
    // Every return after the threads have started must pass through here first, because destroying
    // a joinable std::thread terminates the process.
    const auto join_all = [&] {
        writer.join();
        out_reader.join();
        err_reader.join();
    };

    // Poll for the end, leaving the cancel marker while the flag is set.
    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    const std::string cancel_file = backup::join_path(work_dir, "cancel");
    int wait_status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) break;
        // Without a wait status the outcome can't be judged. The group is killed before the join
        // so that the pipes close and the threads can end.
        if (done < 0 && errno != EINTR) {
            ::kill(-pid, SIGKILL);
            join_all();
            return fail("worker_failed");
        }
        // Cancelling doesn't kill: the marker asks the worker to stop by itself, and the deadline
        // still applies. It is signalled again on each pass, and a failed attempt is ignored.
        if (cancel.is_cancelled()) (void)backup::signal_cancel(cancel_file);
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            // Collects the killed worker so that no zombie is left; a signal arriving during the
            // wait only restarts it.
            while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
            }
            join_all();
            return fail("worker_timeout");
        }
        std::this_thread::sleep_for(options.poll);
    }

    // Both streams read in full and within their limits; anything on standard error fails.
    join_all();
    // Transport errors are sorted out before parsing, so a reply cut off at its limit is never
    // read as JSON.
    if (write_failed) return fail("worker_failed");
    if (stdout_result.failed) return fail("worker_failed");
    if (stdout_result.overflow) return fail("worker_output_limit");
    if (stderr_result.failed) return fail("worker_failed");
    if (stderr_result.overflow) return fail("worker_output_limit");
    if (!stderr_result.bytes.empty()) return fail("worker_failed");

    // One strict JSON reply that answers this request.
    auto parsed = json::parse_strict_ordered(stdout_result.bytes);
    if (!parsed) return fail("worker_invalid_result");
    Json reply = std::move(*parsed);
    const auto& version = member(reply, "protocol_version");
    // The ids are converted to the reply's JSON type for the comparison. A field missing from the
    // reply reads as null and so fails against a request that has it set.
    if (detail::unsigned_of(version) != 1u ||
        member(reply, "operation_id") != Json(member(request, "operation_id")) ||
        member(reply, "action") != Json(member(request, "action"))) {
        return fail("worker_invalid_result");
    }

    // A failure the worker names is passed on when it is one of the known codes.
    const bool exited_cleanly = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    const auto& ok = member(reply, "ok");
    // Both signs of success are required. A reply with ok true but exit status 3 lands here, and
    // without an error_code it becomes worker_failed.
    if (!exited_cleanly || !(ok.is_boolean() && ok.get<bool>())) {
        const auto& code = member(reply, "error_code");
        if (acceptable_code(code)) return std::unexpected(code.get<std::string>());
        return fail("worker_failed");
    }

    // A cancel during the run wins over the worker's success.
    if (cancel.is_cancelled()) return fail("cancelled");
    return reply;
}

// Only builds the request; worker() sends it. The result depends on whether the operation has a
// binding and on the schema stored by discover.
Result<nlohmann::json> BackupRuntime::request(const shell::AppHandle& app, std::string_view action,
                                              const std::string& data_root,
                                              const std::string& work_dir, const Durable& context) {
    // "memory_db": the runtime's own while it works on its own data root, else the one of the
    // tree the request names.
    std::string memory;
    const std::string inside = backup::join_path(data_root, "memory.db");
    if (same_path(data_root, data_root_) && !context.binding) {
        // The condition groups as (memory_in_data_root() || !memory_db_), so memory_db_ is
        // dereferenced only when it is set.
        memory = memory_in_data_root() || !memory_db_ ? backup::join_path(data_root_, "memory.db")
                                                      : *memory_db_;
    } else {
        // Stays false when the pending state can't be read or is empty; the database is then taken
        // from inside the named tree. Only a pending OldInPlace arrangement selects
        // original_memory.
        bool old_in_place = false;
        if (context.binding && control_) {
            auto pending = control_->pending();
            old_in_place = pending && pending->has_value() &&
                           (*pending)->arrangement == backup::Arrangement::OldInPlace;
        }
        memory = old_in_place ? context.original_memory : inside;
    }

    nlohmann::json out = nlohmann::json::object();
    out["protocol_version"] = 1;
    out["operation_id"] = context.status.operation_id;
    out["action"] = std::string(action);
    out["edition"] = "alpha";
    out["generation"] = context.status.generation;
    out["roots"] = {
        {"data", data_root}, {"vault", nullptr}, {"memory_db", memory}, {"work", work_dir}};
    // A schema of 0 means not yet known and is sent as null, as in the first describe_runtime
    // request of an operation.
    out["build"] = {{"app_version", app.version()},
                    {"revision", ORVEL_SOURCE_REVISION},
                    {"schema_max", context.schema == 0 ? nlohmann::json(nullptr)
                                                       : nlohmann::json(context.schema)}};
    // Fixed for every request: 1 GiB of payload, 10000 files, 16 MiB of manifest and 32 MiB of tar
    // overhead.
    out["limits"] = {{"payload_bytes", 1'073'741'824},
                     {"file_count", 10'000},
                     {"manifest_bytes", 16'777'216},
                     {"tar_overhead_bytes", 33'554'432}};
    return out;
}

Result<Json> BackupRuntime::worker(const shell::AppHandle& app, const nlohmann::json& request,
                                   const backup::Cancellation& cancel) const {
    const auto program = ORVEL_TRY(orvel::sidecar_binary(app));
    return run_worker(program, request, cancel, worker_options());
}

// Asks the worker which schema it supports and stores the answer in the current operation, where
// later requests pick it up as schema_max.
Result<void> BackupRuntime::discover(const shell::AppHandle& app) {
    const auto context = ORVEL_TRY(run_context());
    const auto built =
        ORVEL_TRY(request(app, "describe_runtime", data_root_, context.work_dir, context.durable));
    const auto reply = ORVEL_TRY(worker(app, built, *context.cancel));
    const auto schema = detail::unsigned_of(member(reply, "supported_schema"));
    if (!schema) return fail("worker_invalid_result");
    // The worker runs outside with_operation, so the operation may have ended or been replaced
    // meanwhile. The id taken beforehand keeps the schema from being stored in a different one.
    const std::string id = context.durable.status.operation_id;
    return with_operation([&](OperationSlot& slot) -> Result<void> {
        if (!slot.operation || slot.operation->durable.status.operation_id != id)
            return fail("operation_not_found");
        slot.operation->durable.schema = *schema;
        return {};
    });
}

Result<Json> BackupRuntime::inventory(const shell::AppHandle& app) {
    ORVEL_TRY(discover(app));
    // Fetched after discover, because request reads the schema from this context and an earlier
    // one would lack the new value.
    const auto context = ORVEL_TRY(run_context());
    const auto built =
        ORVEL_TRY(request(app, "inventory", data_root_, context.work_dir, context.durable));
    auto reply = ORVEL_TRY(worker(app, built, *context.cancel));
    merge_result(reply);

    // The listing itself comes through a file in the work directory, not the reply, and is read
    // with its own size limit.
    auto bytes = backup::read_private_bounded(
        backup::join_path(context.work_dir, detail::kInventoryFile), detail::kInventoryLimit);
    if (!bytes) return std::unexpected(storage_text(bytes.error()));
    auto file = json::parse_strict(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!file) return fail("worker_invalid_result");
    // Going through text converts between the two JSON types; a missing vault is dumped as "null"
    // and becomes a null value.
    Json vault = Json::parse(member(member(*file, "roots"), "vault").dump());

    const auto space = ORVEL_TRY(available_space(context.work_dir));
    auto stored = with_operation([&](OperationSlot& slot) -> Result<void> {
        if (!slot.operation) return fail("operation_not_found");
        Json& preview = slot.operation->durable.status.preview;
        // A null preview is turned into an object before keys are set. Any other non-object is
        // left as it is, and the step still succeeds.
        if (preview.is_null()) preview = Json::object();
        if (!preview.is_object()) return {};
        preview["vault_display"] = vault;
        preview["available_work_bytes"] = space;
        return {};
    });
    if (!stored) return std::unexpected(stored.error());
    // The phase moves on only once the preview has been stored, so an earlier failure leaves it
    // unchanged.
    ORVEL_TRY(phase(Phase::Inventory));
    return reply;
}

}  // namespace orvel::backup_runtime
