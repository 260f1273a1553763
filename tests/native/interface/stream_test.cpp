#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/taken_error.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "streams/startup.h"
#include "streams/stream.h"

namespace {

// A handle without a worker, as the queue exports see it.
StreamHandle* idle_handle() {
    auto record = std::make_unique<StreamRecord>();
    record->shared = std::make_shared<StreamShared>();
    return hand_out_stream(std::move(record));
}

TEST(StreamExports, WriteReadQueuedAndZeroCounts) {
    StreamHandle* handle = idle_handle();
    std::vector<float> src = {1, 2, 3, 4, 5};
    EXPECT_EQ(ka_write(handle, src.data(), 0), 0);
    EXPECT_EQ(ka_write(handle, src.data(), src.size()), 0);
    EXPECT_EQ(ka_queued(handle), 5u);
    std::vector<float> dst(8, -1);
    EXPECT_EQ(ka_read(handle, dst.data(), 0), 0);
    EXPECT_EQ(ka_queued(handle), 5u);
    EXPECT_EQ(ka_read(handle, dst.data(), 3), 3);
    EXPECT_EQ(std::vector<float>(dst.begin(), dst.begin() + 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(ka_read(handle, dst.data(), 8), 2);
    EXPECT_EQ(ka_read(handle, dst.data(), 8), 0);
    ka_close(handle);
    ka_close(nullptr);
}

TEST(StreamExports, FailedStreamFailsReadAndWriteButStillCounts) {
    StreamHandle* handle = idle_handle();
    std::vector<float> src(1000, 0.5f);
    ASSERT_EQ(ka_write(handle, src.data(), src.size()), 0);
    stream_shared(handle)->store_error("dispositivo removido: Windows returned an error: 0x88890004");
    set_last_error("something else");
    std::vector<float> dst(10);
    EXPECT_EQ(ka_read(handle, dst.data(), dst.size()), -1);
    EXPECT_EQ(take_error(), "dispositivo removido: Windows returned an error: 0x88890004");
    set_last_error("again");
    EXPECT_EQ(ka_write(handle, src.data(), src.size()), -1);
    EXPECT_EQ(take_error(), "dispositivo removido: Windows returned an error: 0x88890004");
    EXPECT_EQ(ka_queued(handle), 1000u);  // nothing taken, nothing added
    ka_clear(handle);  // works as on a running stream
    EXPECT_EQ(ka_queued(handle), 384u);
    ka_close(handle);
}

TEST(StreamExports, ClearTrimsThroughTheHandle) {
    StreamHandle* handle = idle_handle();
    std::vector<float> src(1000, 1.0f);
    ka_write(handle, src.data(), src.size());
    ka_clear(handle);
    EXPECT_EQ(ka_queued(handle), 384u);
    ka_close(handle);
}

}  // namespace
