// The real application under the virtual display, with the stand-in local service and a private
// sound server whose default source is a microphone: the user starts a voice note in the Presence
// chat (WebKit opens the microphone, which the sound server shows as a recording stream), then
// either sends it, and reads its transcript in the thread, or leaves the chat for another area.
// Either way the stream must end: nothing may keep listening once the note is sent or the chat is
// gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../app/microphone_server.hpp"
#include "../app/real_app.hpp"

namespace {

using namespace orvel_test::real_app;

constexpr auto kPageDeadline = 45s;
// How long the sound server may take to show a stream opened or closed.
constexpr auto kStreamDeadline = 10s;

// The chat's composer once it is ready, answering the one-time questions of a new profile on the
// way.
constexpr std::string_view kChat = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
document.querySelector('[data-testid="area-intro"] button')?.click();
const composer = document.querySelector('[data-testid="composer"]');
const record = [...(composer?.querySelectorAll('button') ?? [])].find((b) => ['Voice note', 'Sprachnachricht'].includes(b.innerText.trim()));
return JSON.stringify(record && !record.disabled ? true : null);
)JS";

// Starts a voice note once; answers when it records, or with the error the page shows instead.
constexpr std::string_view kStartVoiceNote = R"JS(
const composer = document.querySelector('[data-testid="composer"]');
const buttons = [...(composer?.querySelectorAll('button') ?? [])];
if (buttons.some((b) => ['Stop and send', 'Stoppen und senden'].includes(b.innerText.trim()))) return JSON.stringify({ recording: true });
const toast = document.querySelector('[data-sonner-toast]');
if (window.__voiceNoteAsked && toast) return JSON.stringify({ error: toast.innerText });
if (!window.__voiceNoteAsked) {
  window.__voiceNoteAsked = true;
  buttons.find((b) => ['Voice note', 'Sprachnachricht'].includes(b.innerText.trim()))?.click();
}
return JSON.stringify(null);
)JS";

constexpr std::string_view kLeaveForNotes = R"JS(
const root = document.querySelector('[data-testid="shell-root"]');
if (root?.dataset.view === 'notes') return JSON.stringify(true);
document.querySelector('[data-testid="navigation-rail"] button[data-area="notes"]')?.click();
return JSON.stringify(null);
)JS";

// Sends the voice note once; answers when its transcript stands in the thread as the user's
// message.
constexpr std::string_view kStopAndSend = R"JS(
const mine = [...document.querySelectorAll('[data-testid="chat-message"]')].filter((m) => m.dataset.author !== 'qel');
const sent = mine.find((m) => m.innerText.includes('Hallo aus der Sprachnachricht'));
if (sent) return JSON.stringify({ sent: sent.innerText });
if (!window.__voiceNoteSent) {
  const stop = [...document.querySelectorAll('[data-testid="composer"] button')].find((b) => ['Stop and send', 'Stoppen und senden'].includes(b.innerText.trim()));
  if (stop) { window.__voiceNoteSent = true; stop.click(); }
}
return JSON.stringify(null);
)JS";

// The sound server's recording streams once `wanted` says they are as awaited, else what they were.
template <class Wanted>
std::pair<bool, std::string> await_streams(const orvel_test::MicrophoneServer& sound,
                                           Wanted wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kStreamDeadline;
    std::string streams = sound.recording_streams();
    while (!wanted(streams) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
        streams = sound.recording_streams();
    }
    return {wanted(streams), streams};
}

class PresenceMicrophoneInApp : public RealAppTest {
protected:
    void SetUp() override {
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        ORVEL_NEED(orvel_test::MicrophoneServer::available()) << "PulseAudio (pulseaudio, pactl)";
        prepare("orvel-presence-microphone");
    }

    // Starts a voice note, sees the microphone open, ends the note with the script `ending` (`what`
    // the user did) and checks that the microphone is let go of in time.
    void record_and_end(std::string_view ending, std::string_view what) {
        orvel_test::MicrophoneServer sound(root_ / "run");
        ASSERT_TRUE(sound.up()) << "the private sound server with a microphone did not start";
        ASSERT_EQ(sound.recording_streams(), "") << "something records before the application runs";

        std::expected<Json, std::string> chat = std::unexpected("not run");
        std::expected<Json, std::string> started = std::unexpected("not run");
        std::expected<Json, std::string> ended = std::unexpected("not run");
        std::pair<bool, std::string> opened{false, "not run"};
        std::pair<bool, std::string> closed{false, "not run"};
        const int code = run([&](const orvel::shell::AppHandle& app) {
            Page page(app);
            chat = page.wait_for(std::string(kChat), kPageDeadline);
            if (!chat) return;
            started = page.wait_for(std::string(kStartVoiceNote), 15s);
            if (!started || !started->contains("recording")) return;
            opened =
                await_streams(sound, [](const std::string& streams) { return !streams.empty(); });
            if (!opened.first) return;
            ended = page.wait_for(std::string(ending), 15s);
            if (!ended) return;
            closed =
                await_streams(sound, [](const std::string& streams) { return streams.empty(); });
        });

        EXPECT_EQ(code, 0);
        ASSERT_TRUE(chat.has_value()) << chat.error();
        ASSERT_TRUE(started.has_value()) << started.error();
        ASSERT_TRUE(started->contains("recording"))
            << "the voice note did not start: " << started->dump();
        ASSERT_TRUE(opened.first)
            << "the sound server showed no recording stream while the voice note ran";
        ASSERT_TRUE(ended.has_value()) << ended.error();
        EXPECT_TRUE(closed.first) << "the microphone is still recording after " << what << ":\n"
                                  << closed.second;
    }
};

TEST_F(PresenceMicrophoneInApp, AVoiceNoteIsSentAndItsTranscriptShownThenTheMicrophoneIsReleased) {
    record_and_end(kStopAndSend, "sending the voice note");
}

TEST_F(PresenceMicrophoneInApp, LeavingTheChatDuringAVoiceNoteReleasesTheMicrophone) {
    record_and_end(kLeaveForNotes, "leaving the chat");
}

}  // namespace
