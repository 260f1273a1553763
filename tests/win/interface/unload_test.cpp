// A host that unloads the library while a worker it gave up on is still
// inside an audio call: the process must survive the worker's return.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "fixtures/sibling_process.h"

namespace {

TEST(Unload, WithAParkedWorkerInsideAnAudioCallTheProcessSurvives) {
    const std::optional<DWORD> code = run_sibling(L"unload_child.exe", L"", 60000);
    ASSERT_TRUE(code.has_value()) << "the child did not start, or did not end within 60 s";
    EXPECT_EQ(*code, 0u) << "exit code 0x" << std::hex << *code;
}

// The same with a worker that a close gave up on while it sat in Stop.
TEST(Unload, WithAWorkerParkedByACloseTheProcessSurvives) {
    const std::optional<DWORD> code = run_sibling(L"unload_child.exe", L"close", 60000);
    ASSERT_TRUE(code.has_value()) << "the child did not start, or did not end within 60 s";
    EXPECT_EQ(*code, 0u) << "exit code 0x" << std::hex << *code;
}

}  // namespace
