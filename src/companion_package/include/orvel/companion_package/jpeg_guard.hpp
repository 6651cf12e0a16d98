#pragma once
// Error handling for libjpeg shared by the verifier and the builder: errors jump back to the
// caller's setjmp, warnings (a truncated stream, corrupt data the library would paper over) mark
// the image as failed, and progressive images with too many scans are stopped.
// Include <cstdio> and <jpeglib.h> before this header.
#include <csetjmp>

namespace companion_package {

// Progressive JPEGs with very many scans cost time out of all proportion to their size.
inline constexpr int max_jpeg_scans = 500;

struct JpegGuard {
    jpeg_error_mgr base;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    bool warned;
};

[[noreturn]] inline void jpeg_guard_fail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegGuard*>(info->err)->jump, 1);
}

inline void jpeg_guard_message(j_common_ptr info, int level) {
    if (level < 0) reinterpret_cast<JpegGuard*>(info->err)->warned = true;
}

inline void jpeg_guard_progress(j_common_ptr info) {
    auto* d = reinterpret_cast<j_decompress_ptr>(info);
    if (d->is_decompressor && d->input_scan_number > max_jpeg_scans) jpeg_guard_fail(info);
}

// Points `err` at the guard; the caller still calls setjmp(guard.jump) in its own frame.
inline jpeg_error_mgr* install_jpeg_guard(JpegGuard& guard) {
    jpeg_std_error(&guard.base);
    guard.base.error_exit = jpeg_guard_fail;
    guard.base.emit_message = jpeg_guard_message;
    guard.warned = false;
    guard.progress.progress_monitor = jpeg_guard_progress;
    return &guard.base;
}

}  // namespace companion_package
