// The age payload stream, encrypted and decrypted in blocks of 32 chunks on a few worker threads.
// Every chunk has a fixed place in the file (header, nonce, then 65,552 bytes a chunk), so workers
// write and read by position and the stream order needs no reordering buffer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "age_format.hpp"
#include "orvel/backup/sys.hpp"
#include "orvel/common/random.hpp"
#include "orvel/common/try.hpp"
#include "orvel/platform/sha256.hpp"

namespace orvel::backup::age {
namespace {

using namespace detail;

// Streams a payload into and out of an age v1 archive through a file descriptor, using threads
// that pass around a fixed set of reusable blocks. When encrypting, the caller fills a block, then
// a worker seals and writes it while one hasher digests its plaintext; the file key is wrapped on
// another thread, and finish() writes the header last. When decrypting, a reader loads blocks,
// workers authenticate them in whatever order they get done, and next() hands them out in stream
// order. One mutex per stream guards the queues, and a failure ends the stream.
constexpr std::size_t BLOCK_CHUNKS = 32;
// With 65,536 plaintext bytes a chunk this is 2,097,152 bytes; sealing adds 32 tags of 16 bytes,
// so BLOCK_CIPHER is 2,097,664.
constexpr std::size_t BLOCK_PLAIN = BLOCK_CHUNKS * STREAM_CHUNK;
constexpr std::size_t BLOCK_CIPHER = BLOCK_CHUNKS * CIPHER_CHUNK;
constexpr unsigned WORKERS = 4;
// Comes to 11 blocks, which caps the memory of a stream: about 22 MiB of plaintext when
// encrypting, and about twice that when decrypting, where a block has both buffers. A decrypting
// reader can hold two blocks and the consumer one while the others are queued or with workers, so
// the count must stay well above three.
constexpr std::size_t BLOCKS_IN_FLIGHT = 2 * WORKERS + 3;
// Used only to wrap and unwrap the file key. A fixed nonce is acceptable there because the
// wrapping key comes from a random salt per archive and seals a single message.
constexpr std::array<std::uint8_t, 12> ZERO_NONCE{};

// `finishing` is set for failures of the last block, of the key wrap and of the closing steps in
// finish().
Failure crypto(const char* reason, bool finishing = false) {
    return Failure{Failure::Kind::Crypto, 0, finishing, reason};
}

Failure system(int err, const char* reason, bool finishing = false) {
    return Failure{Failure::Kind::System, err, finishing, reason};
}

// 0 or the errno; interrupted writes are repeated.
int pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = sys::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that makes no progress without an error would otherwise loop forever.
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// Reads until `size` bytes or the end of the file; 0 or the errno.
int pread_full(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset,
               std::size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = sys::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // End of file is not an error here: the result is 0 with `got` below `size`, so callers
        // have to check `got` themselves.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

// Starts writing a range back now, so that the final flush has little left to wait for. Only
// advice: the flush at the end reports what fails.
void start_writeback(int fd, std::uint64_t offset, std::size_t size) {
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                            SYNC_FILE_RANGE_WRITE);
}

}  // namespace

// The salt and work factor travel with the key so that Decryptor::open can tell whether the key
// belongs to the archive it is opening. `out.memory` holds the thread that gives the scrypt memory
// back, so dropping it may block.
Outcome<ScryptKey> derive_scrypt_key(std::span<const std::uint8_t> passphrase, const Salt& salt,
                                     int work_factor) {
    ScryptKey out{salt, work_factor, SecretBuffer(KEY_SIZE), {}};
    if (!scrypt_key(passphrase, salt, work_factor, out.key.mutable_view(), &out.memory)) {
        return std::unexpected(crypto("scrypt failed"));
    }
    return out;
}

// Reads only the header and runs scrypt on its parameters. The passphrase is not checked here: a
// wrong one still yields a key, and the mismatch shows up when Decryptor::open unwraps the file
// key.
Outcome<ScryptKey> derive_archive_key(int fd, std::span<const std::uint8_t> passphrase,
                                      int max_work_factor) {
    std::vector<std::uint8_t> head(HEADER_LIMIT);
    std::size_t got = 0;
    if (const int err = pread_full(fd, head.data(), head.size(), 0, got); err != 0) {
        return std::unexpected(system(err, "archive read failed"));
    }
    const auto header = parse_header(std::span(head).first(got));
    if (!header) return std::unexpected(crypto(header.error()));
    // The cost is read from the file before anything is authenticated, so the limit has to apply
    // before scrypt runs. Memory is 128 * 8 * 2^work_factor bytes: a factor of 18 takes 256 MiB,
    // and each step up doubles it.
    const auto stanza = scrypt_stanza(*header, max_work_factor);
    if (!stanza) return std::unexpected(crypto(stanza.error()));
    return derive_scrypt_key(passphrase, stanza->salt, stanza->work_factor);
}

// ---- encryption ---------------------------------------------------------------------------------

struct Encryptor::Impl {
    // Owned by `storage` for the whole stream; the queues and `current` hold plain pointers. After
    // dispatch the hasher and a worker both read `plain` without the lock, which works because
    // neither changes it.
    struct Block {
        std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(BLOCK_PLAIN);
        std::size_t size = 0;
        std::uint64_t index = 0;
        bool last = false;
        int users = 0;  // the hasher and one worker
    };

    int fd = -1;
    int work_factor = WORK_FACTOR;
    Salt salt{};
    std::array<std::uint8_t, NONCE_SIZE> nonce{};
    SecretBuffer file_key{FILE_KEY_SIZE};
    SecretBuffer payload_key{KEY_SIZE};
    SecretBuffer passphrase;
    std::array<std::uint8_t, WRAPPED_KEY_SIZE> wrapped{};
    bool wrapped_ok = false;
    std::uint64_t payload_offset = 0;
    platform::Sha256 sha;
    std::shared_ptr<void> scrypt_memory;  // given back while the stream goes on
    // Set once the wrap has ended and its scrypt memory is back with the system.
    std::mutex wrap_mutex;
    std::condition_variable wrap_cv;
    bool wrap_done = false;

    std::mutex mutex;
    std::condition_variable work_cv, hash_cv, free_cv;
    std::vector<std::unique_ptr<Block>> storage;
    std::vector<Block*> free_blocks;
    std::deque<Block*> encrypt_queue, hash_queue;
    bool closing = false;
    std::optional<Failure> failure;
    // Mirrors whether `failure` is set, so that write() and the loops can check it without taking
    // the mutex.
    std::atomic<bool> failed{false};

    Block* current = nullptr;
    std::uint64_t next_index = 0;
    bool finished = false;
    bool stopped = false;
    std::thread wrap_thread, hasher;
    std::vector<std::thread> workers;

    // An encryptor dropped before finish() marks the stream failed first, so the threads discard
    // queued blocks instead of sealing and writing them. It still waits for the key wrap, scrypt
    // included.
    ~Impl() {
        if (!stopped) {
            fail(crypto("encryption abandoned"));
            stop();
        }
    }

    void fail(Failure f) {
        {
            std::lock_guard lock(mutex);
            // The first failure is kept; later ones are usually consequences of it.
            if (!failure) failure = f;
            failed.store(true, std::memory_order_release);
        }
        work_cv.notify_all();
        hash_cv.notify_all();
        free_cv.notify_all();
    }

    Failure first_failure() {
        std::lock_guard lock(mutex);
        return failure.value_or(crypto("encryption failed"));
    }

    // The threads read fd, salt, keys, work factor and payload offset without a lock, so create()
    // must have set all of them before this call.
    void start() {
        for (std::size_t i = 0; i < BLOCKS_IN_FLIGHT; ++i) {
            storage.push_back(std::make_unique<Block>());
            free_blocks.push_back(storage.back().get());
        }
        wrap_thread = std::thread([this] { wrap_file_key(); });
        hasher = std::thread([this] { hash_loop(); });
        for (unsigned i = 0; i < WORKERS; ++i) workers.emplace_back([this] { worker_loop(); });
    }

    // Lets the threads drain their queues before they exit, so blocks dispatched earlier are still
    // written and hashed. Once it returns, no other thread touches the state and it can be read
    // without locks. It may run only once, since joining a thread twice throws; `stopped` keeps
    // the destructor from doing so.
    void stop() {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        work_cv.notify_all();
        hash_cv.notify_all();
        for (auto& t : workers) t.join();
        hasher.join();
        wrap_thread.join();
        stopped = true;
    }

    // Waits while all blocks are in use, which is how a slow disk or hasher slows down write().
    // Returns null once the stream has failed, so the caller is not left waiting.
    Block* acquire() {
        std::unique_lock lock(mutex);
        free_cv.wait(lock, [&] { return !free_blocks.empty() || failure; });
        if (failure) return nullptr;
        Block* b = free_blocks.back();
        free_blocks.pop_back();
        b->size = 0;
        return b;
    }

    void release(Block* b) {
        std::lock_guard lock(mutex);
        // The hasher and the worker finish in either order; the block may be refilled only after
        // both have let go of it.
        if (--b->users == 0) {
            free_blocks.push_back(b);
            free_cv.notify_one();
        }
    }

    // Called only from the caller's thread, so next_index needs no lock. The block's fields must
    // be set before it is queued, because a worker may pick it up at once.
    void dispatch(Block* b, bool last) {
        b->last = last;
        b->index = next_index++;
        b->users = 2;
        {
            std::lock_guard lock(mutex);
            encrypt_queue.push_back(b);
            // Both queues are filled under one lock in stream order. The digest depends on this
            // order; encryption does not, as the index fixes the position of each block.
            hash_queue.push_back(b);
        }
        work_cv.notify_one();
        hash_cv.notify_one();
    }

    // The only slow step of the header: runs while the payload streams.
    void wrap_file_key() {
        SecretBuffer key(KEY_SIZE);
        ChunkCipher cipher;
        const bool ok =
            scrypt_key(passphrase.view(), salt, work_factor, key.mutable_view(), &scrypt_memory) &&
            cipher.init(key.view(), true) &&
            cipher.seal(ZERO_NONCE, file_key.view(), wrapped.data());
        // The passphrase is needed for nothing but the wrap, so it is dropped here and not kept
        // until the stream ends.
        passphrase.clear();
        if (ok) {
            wrapped_ok = true;
        } else {
            fail(crypto("scrypt wrap failed", true));
        }
        scrypt_memory.reset();  // waits until its pages are unmapped
        {
            // Reached on failure as well, otherwise wait_wrapped() would never return.
            std::lock_guard lock(wrap_mutex);
            wrap_done = true;
        }
        wrap_cv.notify_all();
    }

    // Runs on a single thread, so blocks are digested one after another in stream order. After a
    // failure it goes on taking blocks and releasing them, but skips the digest.
    void hash_loop() {
        for (;;) {
            Block* b = nullptr;
            {
                std::unique_lock lock(mutex);
                hash_cv.wait(lock, [&] { return !hash_queue.empty() || closing; });
                if (hash_queue.empty()) return;
                b = hash_queue.front();
                hash_queue.pop_front();
            }
            if (!failed.load(std::memory_order_acquire)) {
                sha.update(std::span<const std::uint8_t>(b->plain.data(), b->size));
                if (!sha.ok()) fail(crypto("digest failed"));
            }
            release(b);
        }
    }

    void worker_loop() {
        ChunkCipher cipher;
        const bool ready = cipher.init(payload_key.view(), true);
        // Each worker seals into a buffer of its own: the hasher may still be reading the
        // plaintext, so it cannot be encrypted in place.
        std::vector<std::uint8_t> out(BLOCK_CIPHER);
        for (;;) {
            Block* b = nullptr;
            {
                std::unique_lock lock(mutex);
                work_cv.wait(lock, [&] { return !encrypt_queue.empty() || closing; });
                // Closing alone does not end the loop; the queue has to be empty too, or stop()
                // would lose blocks that were already dispatched.
                if (encrypt_queue.empty()) return;
                b = encrypt_queue.front();
                encrypt_queue.pop_front();
            }
            if (!failed.load(std::memory_order_acquire)) {
                if (!ready) {
                    fail(crypto("cipher unavailable", b->last));
                } else {
                    encrypt_block(cipher, *b, out);
                }
            }
            release(b);
        }
    }

    void encrypt_block(ChunkCipher& cipher, const Block& b, std::vector<std::uint8_t>& out) {
        // A block that is not the last is full; the last holds at least one chunk, maybe empty.
        const std::size_t chunks =
            b.last ? std::max<std::size_t>(1, (b.size + STREAM_CHUNK - 1) / STREAM_CHUNK)
                   : BLOCK_CHUNKS;
        std::size_t in = 0;
        std::size_t produced = 0;
        for (std::size_t i = 0; i < chunks; ++i) {
            const std::size_t n = std::min(STREAM_CHUNK, b.size - in);
            const bool last = b.last && i + 1 == chunks;
            // The counter runs across the whole stream: chunk 5 of block 2 gets 2 * 32 + 5 = 69.
            // No two chunks may share a nonce under the payload key, so block indexes must never
            // repeat.
            const auto nonce_bytes = chunk_nonce(b.index * BLOCK_CHUNKS + i, last);
            if (!cipher.seal(nonce_bytes, std::span(b.plain).subspan(in, n),
                             out.data() + produced)) {
                fail(crypto("chunk encryption failed", b.last));
                return;
            }
            in += n;
            produced += n + TAG_SIZE;
        }
        // Correct only because each block before the last is full and so takes exactly
        // BLOCK_CIPHER bytes in the file.
        const std::uint64_t offset = payload_offset + b.index * BLOCK_CIPHER;
        if (const int err = pwrite_all(fd, out.data(), produced, offset); err != 0) {
            fail(system(err, "archive write failed", b.last));
            return;
        }
        start_writeback(fd, offset, produced);
    }
};

// The threads point at Impl, not at this object, so an Encryptor can be moved while they run.
Encryptor::Encryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encryptor::Encryptor(Encryptor&&) noexcept = default;
Encryptor& Encryptor::operator=(Encryptor&&) noexcept = default;
Encryptor::~Encryptor() = default;

Outcome<Encryptor> Encryptor::create(int fd, std::span<const std::uint8_t> passphrase,
                                     int work_factor) {
    if (work_factor < 1 || work_factor > 30) return std::unexpected(crypto("bad work factor"));
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    impl->work_factor = work_factor;
    impl->passphrase = SecretBuffer(passphrase);
    if (!random_fill(impl->salt) || !random_fill(impl->nonce) ||
        !random_fill(impl->file_key.mutable_view())) {
        // No thread has been started yet; without this the destructor would call stop() and join
        // threads that do not exist.
        impl->stopped = true;
        return std::unexpected(crypto("random source failed"));
    }
    // The random nonce is the HKDF salt, and it is stored in the file right after the header so
    // that the reader can derive the same payload key.
    if (!impl->sha.ok() || !hkdf_sha256(impl->file_key.view(), impl->nonce, "payload",
                                        impl->payload_key.mutable_view())) {
        impl->stopped = true;
        return std::unexpected(crypto("key derivation failed"));
    }
    // Workers start writing behind the header before the header exists, so its length must be
    // known from the work factor alone.
    impl->payload_offset = header_size(work_factor) + NONCE_SIZE;
    impl->start();
    return Encryptor(std::move(impl));
}

const Salt& Encryptor::salt() const {
    return impl_->salt;
}

// Returns when the wrap has ended and the scrypt memory is back with the system, whether or not
// the wrap succeeded; an error is reported by write() or finish().
void Encryptor::wait_wrapped() const {
    Impl& s = *impl_;
    std::unique_lock lock(s.wrap_mutex);
    s.wrap_cv.wait(lock, [&] { return s.wrap_done; });
}

// Success means the bytes were copied into blocks, not that they are in the file. Errors from the
// threads surface in a later write() or in finish().
Outcome<void> Encryptor::write(std::span<const std::uint8_t> bytes) {
    Impl& s = *impl_;
    if (s.finished) return std::unexpected(crypto("write after finish"));
    if (s.failed.load(std::memory_order_acquire)) return std::unexpected(s.first_failure());
    while (!bytes.empty()) {
        // A full block leaves only when more bytes follow: the last chunk must carry the flag.
        if (s.current != nullptr && s.current->size == BLOCK_PLAIN) {
            s.dispatch(std::exchange(s.current, nullptr), false);
        }
        if (s.current == nullptr && (s.current = s.acquire()) == nullptr) {
            return std::unexpected(s.first_failure());
        }
        const std::size_t n = std::min(bytes.size(), BLOCK_PLAIN - s.current->size);
        std::memcpy(s.current->plain.data() + s.current->size, bytes.data(), n);
        s.current->size += n;
        bytes = bytes.subspan(n);
    }
    return {};
}

Outcome<Digest> Encryptor::finish() {
    Impl& s = *impl_;
    if (s.finished) return std::unexpected(crypto("finished twice"));
    // Set before anything can fail, so a failed finish() cannot be repeated or followed by more
    // writes.
    s.finished = true;
    // No block is held if nothing was written, yet the format needs one chunk, so an empty block
    // is sent. A null result means the stream has failed, and the error is returned after stop().
    if (s.current == nullptr) s.current = s.acquire();
    if (s.current != nullptr) s.dispatch(std::exchange(s.current, nullptr), true);
    s.stop();
    // Read without the mutex, as stop() has joined all the threads. The wrapped key and the digest
    // state are read below on the same ground.
    if (s.failure) return std::unexpected(*s.failure);
    if (!s.wrapped_ok) return std::unexpected(crypto("scrypt wrap failed", true));
    const auto finished = s.sha.finish();
    if (!finished) return std::unexpected(crypto("digest failed", true));
    // Covers the plaintext only, not the header or the ciphertext.
    const Digest digest = *finished;
    auto header = compose_header(s.salt, s.work_factor, s.wrapped, s.file_key.view());
    if (!header) return std::unexpected(crypto("header MAC failed", true));
    std::vector<std::uint8_t> front(header->begin(), header->end());
    front.insert(front.end(), s.nonce.begin(), s.nonce.end());
    // The chunks are already in place from payload_offset on: a longer front would overwrite the
    // first of them and a shorter one would leave a gap.
    if (front.size() != s.payload_offset) return std::unexpected(crypto("header size", true));
    // Written only after the payload and the wrap have succeeded, so a failed stream never gets
    // its header. Nothing is flushed to disk here.
    if (const int err = pwrite_all(s.fd, front.data(), front.size(), 0); err != 0) {
        return std::unexpected(system(err, "header write failed", true));
    }
    return digest;
}

// ---- decryption ---------------------------------------------------------------------------------

struct Decryptor::Impl {
    struct Block {
        std::vector<std::uint8_t> cipher = std::vector<std::uint8_t>(BLOCK_CIPHER);
        std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(BLOCK_PLAIN);
        std::size_t cipher_size = 0;
        std::size_t plain_size = 0;
        std::uint64_t index = 0;
        bool last = false;
        bool done = false;
        std::optional<Failure> failure;
    };

    int fd = -1;
    std::uint64_t payload_offset = 0;
    SecretBuffer payload_key{KEY_SIZE};

    std::mutex mutex;
    std::condition_variable work_cv, done_cv, free_cv;
    std::vector<std::unique_ptr<Block>> storage;
    std::vector<Block*> free_blocks;
    std::deque<Block*> work_queue;
    // Filled by the reader alone. Workers finish blocks in any order, and the consumer waits for
    // the front one to be done.
    std::deque<Block*> ordered;  // stream order, for the consumer
    bool reader_finished = false;
    bool closing = false;
    std::thread reader;
    std::vector<std::thread> workers;

    // The block whose plaintext the caller is looking at; it goes back to the pool on the
    // following next() call.
    Block* held = nullptr;
    // The part of the held block that read() has not copied out yet.
    std::span<const std::uint8_t> pending;
    bool ended = false;
    std::optional<Failure> end_failure;

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        work_cv.notify_all();
        free_cv.notify_all();
        // open() can fail before start(), and then there is no reader to join.
        if (reader.joinable()) reader.join();
        for (auto& t : workers) t.join();
    }

    void start() {
        for (std::size_t i = 0; i < BLOCKS_IN_FLIGHT; ++i) {
            storage.push_back(std::make_unique<Block>());
            free_blocks.push_back(storage.back().get());
        }
        for (unsigned i = 0; i < WORKERS; ++i) workers.emplace_back([this] { worker_loop(); });
        reader = std::thread([this] { read_loop(); });
    }

    // A reused block still carries the state of its previous use, so flags and failure are cleared
    // here. Null is returned only when the decryptor is being destroyed.
    Block* acquire() {
        std::unique_lock lock(mutex);
        free_cv.wait(lock, [&] { return !free_blocks.empty() || closing; });
        if (closing) return nullptr;
        Block* b = free_blocks.back();
        free_blocks.pop_back();
        b->cipher_size = b->plain_size = 0;
        b->done = b->last = false;
        b->failure.reset();
        return b;
    }

    void release(Block* b) {
        std::lock_guard lock(mutex);
        free_blocks.push_back(b);
        free_cv.notify_one();
    }

    void dispatch(Block* b) {
        {
            std::lock_guard lock(mutex);
            ordered.push_back(b);
            // A block whose read failed is already done. It skips the workers but keeps its place
            // in `ordered`, so the consumer gets the data before it first and then the error.
            if (!b->done) work_queue.push_back(b);
        }
        work_cv.notify_one();
        done_cv.notify_all();
    }

    void finish_reading() {
        {
            std::lock_guard lock(mutex);
            reader_finished = true;
        }
        done_cv.notify_all();
    }

    // Runs before the block is dispatched, so its fields can be set without the lock. A short read
    // is not a failure; it shows in cipher_size.
    bool fill(Block* b, std::uint64_t offset) {
        const int err = pread_full(fd, b->cipher.data(), BLOCK_CIPHER, offset, b->cipher_size);
        if (err != 0) {
            b->failure = system(err, "archive read failed");
            b->done = true;
        }
        return err == 0;
    }

    // Reads one block ahead so that the block holding the last chunk is known as such.
    void read_loop() {
        std::uint64_t offset = payload_offset;
        std::uint64_t index = 0;
        Block* current = acquire();
        if (current == nullptr) return finish_reading();
        if (!fill(current, offset)) {
            dispatch(current);
            return finish_reading();
        }
        for (;;) {
            current->index = index++;
            Block* next = nullptr;
            // A short block means the end of the file was reached, so it is the last one and needs
            // no look ahead.
            if (current->cipher_size < BLOCK_CIPHER) {
                current->last = true;
            } else {
                next = acquire();
                if (next == nullptr) {
                    release(current);
                    return finish_reading();
                }
                if (!fill(next, offset + BLOCK_CIPHER)) {
                    dispatch(current);
                    dispatch(next);
                    return finish_reading();
                }
                // The payload ended exactly on a block boundary, so the full block already in hand
                // is the last. Without this its final chunk would be opened without the last flag
                // and fail to authenticate.
                if (next->cipher_size == 0) {
                    release(std::exchange(next, nullptr));
                    current->last = true;
                }
            }
            const bool last = current->last;
            dispatch(current);
            if (last) return finish_reading();
            current = next;
            offset += BLOCK_CIPHER;
        }
    }

    void worker_loop() {
        ChunkCipher cipher;
        const bool ready = cipher.init(payload_key.view(), false);
        for (;;) {
            Block* b = nullptr;
            {
                std::unique_lock lock(mutex);
                work_cv.wait(lock, [&] { return !work_queue.empty() || closing; });
                // Unlike the encryptor's workers these leave with blocks still queued, as nobody
                // is going to read the results.
                if (closing) return;
                b = work_queue.front();
                work_queue.pop_front();
            }
            if (!ready) {
                b->failure = crypto("cipher unavailable");
            } else {
                decrypt_block(cipher, *b);
            }
            {
                std::lock_guard lock(mutex);
                // Setting this under the mutex is what makes the plaintext and any failure, both
                // written without the lock, visible to next().
                b->done = true;
            }
            done_cv.notify_all();
        }
    }

    static void decrypt_block(ChunkCipher& cipher, Block& b) {
        // The file ends right after the payload nonce; even an empty payload has one chunk.
        if (b.cipher_size == 0) {
            b.failure = crypto("payload has no chunk");
            return;
        }
        std::size_t in = 0;
        for (std::uint64_t counter = b.index * BLOCK_CHUNKS; in < b.cipher_size; ++counter) {
            const std::size_t n = std::min(CIPHER_CHUNK, b.cipher_size - in);
            // The flag is part of the nonce, so a file cut at a chunk boundary fails: its new
            // final chunk was sealed without the flag but is opened with it.
            const bool last = b.last && in + n == b.cipher_size;
            if (n < TAG_SIZE) {
                b.failure = crypto("truncated chunk");
                return;
            }
            // An empty last chunk is allowed only as chunk 0, the form of an empty payload. This
            // gives each payload length a single valid layout.
            if (last && n == TAG_SIZE && counter != 0) {
                b.failure = crypto("empty last chunk");
                return;
            }
            if (!cipher.open(chunk_nonce(counter, last), std::span(b.cipher).subspan(in, n),
                             b.plain.data() + b.plain_size)) {
                b.failure = crypto("chunk authentication failed");
                return;
            }
            in += n;
            b.plain_size += n - TAG_SIZE;
        }
    }
};

Decryptor::Decryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Decryptor::Decryptor(Decryptor&&) noexcept = default;
Decryptor& Decryptor::operator=(Decryptor&&) noexcept = default;
Decryptor::~Decryptor() = default;

Outcome<Decryptor> Decryptor::open(int fd, std::span<const std::uint8_t> passphrase,
                                   int max_work_factor, const ScryptKey* precomputed) {
    std::vector<std::uint8_t> head(HEADER_LIMIT);
    std::size_t got = 0;
    if (const int err = pread_full(fd, head.data(), head.size(), 0, got); err != 0) {
        return std::unexpected(system(err, "archive read failed"));
    }
    const auto header = parse_header(std::span(head).first(got));
    if (!header) return std::unexpected(crypto(header.error()));
    const auto stanza = scrypt_stanza(*header, max_work_factor);
    if (!stanza) return std::unexpected(crypto(stanza.error()));

    SecretBuffer own_key;
    std::span<const std::uint8_t> key;
    // A precomputed key is used only if it fits this header; otherwise the key is derived here.
    // When it fits, `passphrase` is not consulted, so the key must come from the same passphrase.
    if (precomputed != nullptr && precomputed->salt == stanza->salt &&
        precomputed->work_factor == stanza->work_factor && precomputed->key.size() == KEY_SIZE) {
        key = precomputed->key.view();
    } else {
        own_key = SecretBuffer(KEY_SIZE);
        if (!scrypt_key(passphrase, stanza->salt, stanza->work_factor, own_key.mutable_view())) {
            return std::unexpected(crypto("scrypt failed"));
        }
        key = own_key.view();
    }
    SecretBuffer file_key(FILE_KEY_SIZE);
    ChunkCipher unwrap;
    // A failed tag cannot tell a wrong passphrase from an altered wrapped key, so both give this
    // message.
    if (!unwrap.init(key, false) || !unwrap.open(ZERO_NONCE, stanza->wrapped, file_key.data())) {
        return std::unexpected(crypto("incorrect passphrase"));
    }
    SecretBuffer mac_key(KEY_SIZE);
    std::array<std::uint8_t, 32> mac{};
    // The MAC key is derived from the file key, so the header can be checked only after
    // unwrapping. The MAC covers the header's exact bytes as read from the file, not a rebuilt
    // text.
    if (!hkdf_sha256(file_key.view(), {}, "header", mac_key.mutable_view()) ||
        !hmac_sha256(mac_key.view(), std::span(head).first(header->mac_input_size), mac) ||
        !constant_time_equal(mac, header->mac)) {
        return std::unexpected(crypto("header MAC mismatch"));
    }
    std::array<std::uint8_t, NONCE_SIZE> nonce{};
    // Read from the file again, because a long header may leave part of the nonce outside `head`.
    if (const int err = pread_full(fd, nonce.data(), nonce.size(), header->size, got); err != 0) {
        return std::unexpected(system(err, "archive read failed"));
    }
    if (got != nonce.size()) return std::unexpected(crypto("payload nonce missing"));

    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    impl->payload_offset = header->size + NONCE_SIZE;
    if (!hkdf_sha256(file_key.view(), nonce, "payload", impl->payload_key.mutable_view())) {
        return std::unexpected(crypto("key derivation failed"));
    }
    impl->start();
    return Decryptor(std::move(impl));
}

// The span stays valid until the following call, which gives its block back to the reader. All
// chunks of a block are authenticated before it is returned, but a cut or damaged tail shows only
// when it is reached, so the data is complete only once an empty span comes without an error.
Outcome<std::span<const std::uint8_t>> Decryptor::next() {
    Impl& s = *impl_;
    if (s.held != nullptr) s.release(std::exchange(s.held, nullptr));
    // Bytes that read() had not yet copied are dropped, so mixing next() and read() can skip data.
    s.pending = {};
    if (s.end_failure) return std::unexpected(*s.end_failure);
    if (s.ended) return std::span<const std::uint8_t>{};
    Impl::Block* b = nullptr;
    {
        std::unique_lock lock(s.mutex);
        s.done_cv.wait(lock, [&] {
            return (!s.ordered.empty() && s.ordered.front()->done) ||
                   (s.ordered.empty() && s.reader_finished);
        });
        if (s.ordered.empty()) {
            s.end_failure = crypto("payload ended early");
            return std::unexpected(*s.end_failure);
        }
        b = s.ordered.front();
        s.ordered.pop_front();
    }
    if (b->failure) {
        // Kept so that later calls repeat the same error instead of going on past the damaged
        // block.
        s.end_failure = b->failure;
        s.release(b);
        return std::unexpected(*s.end_failure);
    }
    s.held = b;
    s.ended = b->last;
    return std::span<const std::uint8_t>(b->plain.data(), b->plain_size);
}

// Returns fewer bytes than asked only at the end of the payload, and 0 once nothing is left. A
// request may span several blocks.
Outcome<std::size_t> Decryptor::read(std::span<std::uint8_t> out) {
    Impl& s = *impl_;
    std::size_t total = 0;
    while (total < out.size()) {
        if (s.pending.empty()) {
            if (s.ended && s.held == nullptr) break;
            const auto piece = ORVEL_TRY(next());
            if (piece.empty()) break;
            s.pending = piece;
        }
        const std::size_t n = std::min(out.size() - total, s.pending.size());
        std::memcpy(out.data() + total, s.pending.data(), n);
        s.pending = s.pending.subspan(n);
        total += n;
    }
    return total;
}

}  // namespace orvel::backup::age
