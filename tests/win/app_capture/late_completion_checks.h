#pragma once
// What must hold when Windows completes an activation nobody waits for any
// more: the handler, its record and the parameters are still alive, the
// result is never fetched, and every reference comes back.
#include <gtest/gtest.h>

#include "fakes/fake_activation.h"
#include "fakes/fake_com.h"

inline void complete_late_and_expect_no_harm(FakeActivation& fake, const FakeLedger& ledger) {
    fake.complete();
    const FakeActivation::Seen seen = fake.seen();
    EXPECT_TRUE(seen.completed);
    EXPECT_EQ(seen.completed_result, S_OK);
    EXPECT_TRUE(seen.blob_intact_at_completion);
    EXPECT_EQ(fake.operation.get_result_calls.load(), 0);
    EXPECT_EQ(fake.release_handler(), 0u);
    EXPECT_EQ(ledger.check(), "");
}
