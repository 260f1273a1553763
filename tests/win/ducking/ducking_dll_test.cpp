// The ducking exports of the real DLL under Wine, loaded as the host loads
// them. Wine lists no session of another process (before 9.15 it refuses
// every endpoint's session enumerator, later it lists the calling process's
// sessions only), so nothing is lowered or restored; what is left to see is
// the state file's life cycle and that LastError stays.
#include <gtest/gtest.h>

#include "duck_world.h"
#include "fixtures/library_loader.h"
#include "fixtures/wine_version.h"

namespace {

class DuckingDll : public ::testing::Test {
protected:
    void SetUp() override {
        audio = load_kelo_audio();
        ASSERT_NE(audio.module, nullptr);
        ASSERT_NE(audio.duck, nullptr);
        ASSERT_NE(audio.unduck, nullptr);
        ASSERT_NE(audio.recover, nullptr);
        folder = scratch_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = folder + "\\state.json";
        // A failed open leaves a text that the ducking calls must not replace.
        ASSERT_EQ(audio.open_render("no such endpoint"), nullptr);
        marker = audio.error_text();
        ASSERT_FALSE(marker.empty());
    }
    void TearDown() override { remove_tree(folder); }

    KeloAudio audio;
    std::string folder, path, marker;
};

TEST_F(DuckingDll, AnOldFileKeepsWhatNoListingCouldGiveBack) {
    const std::string old = "{\"left behind\":0.5}";
    ASSERT_TRUE(write_file(path, old));
    DuckHandle* handle = audio.duck(GetCurrentProcessId(), 0.3f, path.c_str());
    ASSERT_NE(handle, nullptr);
    Sleep(700);  // the first passes
    EXPECT_EQ(read_file(path), old);
    audio.unduck(handle);
    EXPECT_EQ(read_file(path), old);
    EXPECT_FALSE(file_exists(state_file_temporary_path(path)));
    // With nothing owed, the stop leaves no file.
    DeleteFileW(wide_path(path).c_str());
    handle = audio.duck(GetCurrentProcessId(), 0.3f, path.c_str());
    ASSERT_NE(handle, nullptr);
    Sleep(700);
    audio.unduck(handle);
    EXPECT_FALSE(file_exists(path));
    EXPECT_FALSE(file_exists(state_file_temporary_path(path)));
    EXPECT_EQ(audio.error_text(), marker);
}

TEST_F(DuckingDll, RecoverDeletesFilesThatOweNothingAndKeepsOthers) {
    // An entry stays until it is put back, or until a listing that succeeded
    // shows it ended: "x" names no process that may still run, so it goes
    // where Wine lists sessions at all. An invalid file, or one that owes
    // nothing, goes; one that is not UTF-8 stays as it is.
    const bool listed = wine_lists_own_sessions();
    const struct {
        std::string bytes;
        bool stays;
    } cases[] = {{"{\"x\":0.5}", !listed}, {"{}", false}, {"{\"x\":null}", false}, {"\xEF\xBB\xBF{}", false},
                 {"{\"\xC0\xAF\":0.5}", true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file(path, c.bytes));
        audio.recover(path.c_str());
        EXPECT_EQ(file_exists(path), c.stays) << c.bytes;
        DeleteFileW(wide_path(path).c_str());
    }
    audio.recover(path.c_str());
    audio.recover(nullptr);
    audio.recover("");
    EXPECT_EQ(audio.error_text(), marker);
}

}  // namespace
