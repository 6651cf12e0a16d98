// The default transcription of a processing run.
#include "internal.hpp"

namespace orvel::capture {

Transcriber default_transcriber() {
    return [](const TranscriptionJob&) -> std::expected<std::string, UlkoError> {
        return std::unexpected(ulko_error(
            "whisper", "Die Spracherkennung ist in diesem Build nicht verfügbar.", true));
    };
}

}  // namespace orvel::capture
