#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures/taken_error.h"
#include "exports/export_guard.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "errors/result.h"

namespace {

// A fault inside an export must end the process, never unwind into the host;
// the declarations carry that rule and every definition must match them.
static_assert(noexcept(ka_open_capture(nullptr, 0)) && noexcept(ka_open_render(nullptr)) &&
              noexcept(ka_open_app(0)) && noexcept(ka_read(nullptr, nullptr, 0)) &&
              noexcept(ka_write(nullptr, nullptr, 0)) && noexcept(ka_queued(nullptr)) &&
              noexcept(ka_clear(nullptr)) && noexcept(ka_close(nullptr)) && noexcept(ka_error()) &&
              noexcept(ka_free(nullptr)) && noexcept(ka_devices(0)) && noexcept(ka_apps()) &&
              noexcept(ka_duck(0, 0.0f, nullptr)) && noexcept(ka_unduck(nullptr)) &&
              noexcept(ka_recover(nullptr)));

// Runs first in this program: nothing has stored an error yet.
TEST(LastError, AEmptyBeforeAnyStoreAndEachReadIsANewBlock) {
    char* first = ka_error();
    char* second = ka_error();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "");
    EXPECT_NE(first, second);
    ka_free(first);
    ka_free(second);
    ka_free(nullptr);
}

TEST(LastError, StoresNulAsSpaceAndKeepsLength) {
    const std::string text("abc\0def", 7);
    set_last_error(text);
    const std::string stored = take_error();
    EXPECT_EQ(stored, "abc def");
    EXPECT_EQ(stored.size(), text.size());
    EXPECT_EQ(take_error(), "abc def");  // reading does not change it
}

TEST(LastError, WithContextJoinsContextAndDetail) {
    EXPECT_EQ(with_context("abrir saída", "Windows returned an error: 0x88890004"),
              "abrir saída: Windows returned an error: 0x88890004");
}

TEST(LastError, ConcurrentStoresLeaveOneWholeText) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) set_last_error(std::string(10 + t, char('a' + t)));
        });
    }
    for (auto& thread : threads) thread.join();
    // Exactly one thread's text: its letters and its length together, so
    // that one text's letters at another's length is caught too.
    const std::string text = take_error();
    ASSERT_FALSE(text.empty());
    const int t = text[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < 4) << text;
    EXPECT_EQ(text, std::string(10 + t, char('a' + t)));
}

TEST(ExportGuard, FaultBecomesInternalFaultTextAndFailureResult) {
    set_last_error("before");
    int* result = guarded_export<int*>(nullptr, []() -> int* { throw std::runtime_error("boom"); });
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(take_error(), "falha interna no áudio");

    set_last_error("before");
    int value = 5;
    EXPECT_EQ(guarded_export<int*>(nullptr, [&] { return &value; }), &value);
    EXPECT_EQ(take_error(), "before");  // success leaves LastError alone
}

}  // namespace
