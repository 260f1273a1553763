// ka_open_app in the real DLL under Wine, which has no process loopback.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "fixtures/library_loader.h"

namespace {

TEST(AppCaptureDll, RefusesWhereProcessLoopbackIsMissing) {
    KeloAudio audio = load_kelo_audio();
    ASSERT_NE(audio.module, nullptr);
    ASSERT_NE(audio.open_app, nullptr);
    struct Row {
        const char* name;
        uint32_t pid;
    };
    const Row rows[] = {{"our own process", GetCurrentProcessId()}, {"no such process", 0xFFFFFFF0u}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StreamHandle* handle = audio.open_app(row.pid);
        EXPECT_EQ(handle, nullptr);
        if (handle) audio.close(handle);
        const std::string text = audio.error_text();
        EXPECT_EQ(text.rfind("captura por aplicativo indisponível: Windows returned an error: ", 0), 0u) << text;
        // The failing code closes the text, in parentheses after a message or alone.
        EXPECT_TRUE(std::regex_search(text, std::regex(R"((\(0x[0-9A-F]{8}\)|: 0x[0-9A-F]{8})$)"))) << text;
    }
}

}  // namespace
