// The real DLL loaded as the host loads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/library_loader.h"
#include "fixtures/sibling_process.h"

namespace {

TEST(Dll, LoadsAndServesErrorTextsAndNullHandles) {
    KeloAudio audio = load_kelo_audio();
    ASSERT_NE(audio.module, nullptr);
    ASSERT_NE(audio.error, nullptr);
    ASSERT_NE(audio.free, nullptr);
    char* first = audio.error();
    char* second = audio.error();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "");
    EXPECT_NE(first, second);
    audio.free(first);
    audio.free(second);
    audio.free(nullptr);
    audio.close(nullptr);
    ASSERT_NE(audio.unduck, nullptr) << "kelo_audio.dll exports no ka_unduck";
    audio.unduck(nullptr);
}

// The references kelo_audio.dll holds on mmdevapi.dll after that many calls
// of ka_open_app on each of that many threads started together, counted by
// mmdevapi_probe in a process of its own.
DWORD mmdevapi_references_after(int calls, int threads) {
    const std::wstring arguments = std::to_wstring(calls) + L" " + std::to_wstring(threads);
    return run_sibling(L"mmdevapi_probe.exe", arguments, 60000).value_or(300);
}

// ActivateAudioInterfaceAsync is looked up once per process: more calls of
// ka_open_app, also from several threads at once, load mmdevapi.dll no more
// often than one call does.
TEST(Dll, LoadsMmdevapiOncePerProcess) {
    const DWORD after_one = mmdevapi_references_after(1, 1);
    EXPECT_LT(after_one, 200u) << "the probe failed";
    EXPECT_GE(after_one, 1u) << "ka_open_app did not load mmdevapi.dll";
    EXPECT_EQ(mmdevapi_references_after(6, 1), after_one);
    EXPECT_EQ(mmdevapi_references_after(3, 4), after_one);
}

}  // namespace
