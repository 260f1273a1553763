// A host may unload the library as soon as its last ka_close or ka_unduck
// has returned, while the worker threads are still ending.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/library_loader.h"

namespace {

using namespace std::chrono_literals;

bool library_gone_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (GetModuleHandleW(L"kelo_audio.dll") != nullptr) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Each worker holds the library from its start until its thread has ended.
// A worker that let go of a reference it never took would unload the library
// under the host before FreeLibrary (the calls after the closes would then
// fail or crash); one that kept its reference would keep the library loaded
// for good; one without a reference could run its last instructions in
// unmapped code.
TEST(Unload, TheLibraryGoesRightAfterTheLastCloseOnceItsWorkersHaveEnded) {
    ASSERT_EQ(GetModuleHandleW(L"kelo_audio.dll"), nullptr);
    const std::string state_path =
        (std::filesystem::temp_directory_path() / ("kelo_unload_" + std::to_string(GetCurrentProcessId()) + ".json"))
            .string();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        KeloAudio audio = load_kelo_audio();
        ASSERT_NE(audio.module, nullptr);
        for (int stream = 0; stream < 3; ++stream) {
            StreamHandle* render = audio.open_render("");
            ASSERT_NE(render, nullptr) << audio.error_text();
            StreamHandle* capture = audio.open_capture("", 0);
            ASSERT_NE(capture, nullptr) << audio.error_text();
            audio.close(capture);
            audio.close(render);
        }
        DuckHandle* duck = audio.duck(GetCurrentProcessId(), 0.5f, state_path.c_str());
        ASSERT_NE(duck, nullptr);
        audio.unduck(duck);

        EXPECT_EQ(GetModuleHandleW(L"kelo_audio.dll"), audio.module) << "a worker gave up the host's reference";
        audio.free(audio.error());
        ASSERT_TRUE(FreeLibrary(audio.module));
        ASSERT_TRUE(library_gone_within(5s)) << "a worker still holds the library";
    }
    std::error_code ignored;
    std::filesystem::remove(state_path, ignored);
}

}  // namespace
