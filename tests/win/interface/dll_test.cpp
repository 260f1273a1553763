// The real DLL loaded as the host loads it.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/library_loader.h"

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
    if (audio.unduck) audio.unduck(nullptr);
}

}  // namespace
