// The completion handler, the completion wait and the process-loopback
// activation against the fake ActivateAudioInterfaceAsync.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/activation_win.h"
#include "windows/com_thread_win.h"
#include "fakes/fake_activation.h"
#include "fakes/fake_audio_client.h"
#include "fakes/fake_com.h"
#include "fixtures/windows_error_checks.h"
#include "late_completion_checks.h"
#include "errors/windows_error_win.h"

namespace {

using namespace std::chrono_literals;

// SetUp runs on the thread that runs the test body, so COM is ready there before a handler is
// made. The ledger is a member and therefore outlives the fakes declared inside a test.
class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override { ensure_com_initialized(); }
    FakeLedger ledger;
};

// ---- the completion handler ------------------------------------------------

TEST_F(ActivationTest, HandlerAnswersItsInterfacesAndTheFreeThreadedMarshaler) {
    auto record = std::make_shared<CompletionRecord>(7);
    // A weak pointer does not keep the record alive, so it shows from outside when the last owner
    // has let go.
    std::weak_ptr<CompletionRecord> watch = record;
    // The test gives its own share away; a copy kept here would hold the record alive and hide
    // whether the handler frees it.
    auto made = make_completion_handler(std::move(record));
    ASSERT_TRUE(made) << made.error();
    ComPtr<IActivateAudioInterfaceCompletionHandler> handler = std::move(*made);
    ComPtr<IUnknown> identity;
    // COM requires the same IUnknown pointer from every interface of one object, so this one is
    // the reference for the comparisons below.
    ASSERT_EQ(handler->QueryInterface(__uuidof(IUnknown), &identity), S_OK);

    struct Row {
        const char* name;
        IID iid;
        HRESULT expected;
    };
    const Row rows[] = {
        {"IUnknown", __uuidof(IUnknown), S_OK},
        {"completion handler", __uuidof(IActivateAudioInterfaceCompletionHandler), S_OK},
        {"IAgileObject", __uuidof(IAgileObject), S_OK},
        {"IMarshal", __uuidof(IMarshal), S_OK},
        {"IAudioClient", __uuidof(IAudioClient), E_NOINTERFACE},
        {"IActivateAudioInterfaceAsyncOperation", __uuidof(IActivateAudioInterfaceAsyncOperation), E_NOINTERFACE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts as a non-null dummy, so that a refused query has to clear the pointer itself, as
        // COM demands, and cannot pass by leaving it untouched.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(handler->QueryInterface(row.iid, &out), row.expected);
        if (row.expected != S_OK) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        // Takes over the reference that QueryInterface added, without adding another. It is
        // released at the end of the row; a leaked one would keep the handler and its record alive
        // to the end.
        ComPtr<IUnknown> answered;
        *answered.ReleaseAndGetAddressOf() = static_cast<IUnknown*>(out);  // MinGW's Attach adds a reference
        // Every interface, the aggregated marshaler's too, leads back to one identity.
        ComPtr<IUnknown> back;
        ASSERT_EQ(answered->QueryInterface(__uuidof(IUnknown), &back), S_OK);
        EXPECT_EQ(back.Get(), identity.Get());
    }
    EXPECT_EQ(handler->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);

    // Free-threaded: in-process marshaling hands over the pointer itself.
    ComPtr<IMarshal> marshal;
    ASSERT_EQ(handler.As(&marshal), S_OK);
    CLSID unmarshal_class{};
    // The class named here tells which unmarshaler the receiving side would use; for the
    // free-threaded marshaler within one process it is the fixed class below.
    ASSERT_EQ(marshal->GetUnmarshalClass(__uuidof(IActivateAudioInterfaceCompletionHandler), handler.Get(),
                                         MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL, &unmarshal_class),
              S_OK);
    const CLSID in_proc_free_marshaler = {0x0000033a, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    EXPECT_TRUE(IsEqualCLSID(unmarshal_class, in_proc_free_marshaler));

    // Both pointers hold references to the handler, the marshaler's by way of aggregation. They
    // must go first for handler.Reset() to be the last release.
    marshal.Reset();
    identity.Reset();
    EXPECT_FALSE(watch.expired());
    handler.Reset();
    // The last release destroys the handler and with it its share of the record.
    EXPECT_TRUE(watch.expired());
}

TEST_F(ActivationTest, HandlerCountsReferencesAcrossThreads) {
    auto record = std::make_shared<CompletionRecord>(7);
    std::weak_ptr<CompletionRecord> watch = record;
    auto made = make_completion_handler(std::move(record));
    ASSERT_TRUE(made) << made.error();
    // Detach hands over the raw pointer with its single reference, so the counts below start from
    // 1 and the test must release it itself.
    IActivateAudioInterfaceCompletionHandler* handler = (*made).Detach();
    EXPECT_EQ(handler->AddRef(), 2u);
    EXPECT_EQ(handler->Release(), 1u);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The four threads make 80000 balanced pairs in all. With a count that was not atomic,
        // lost updates would leave a wrong total or destroy the handler early; the test's own
        // reference keeps a correct count from reaching 0 meanwhile.
        threads.emplace_back([handler] {
            for (int i = 0; i < 20000; ++i) {
                handler->AddRef();
                handler->Release();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(watch.expired());
    // The returned 0 shows that no update was lost. The handler is gone after this and the pointer
    // must not be used again.
    EXPECT_EQ(handler->Release(), 0u);
    EXPECT_TRUE(watch.expired());
}

TEST_F(ActivationTest, CompletionWakesTheWaiterFromAnotherThread) {
    auto record = std::make_shared<CompletionRecord>(7);
    // The record is copied and not moved this time, because the test waits on it and reads it
    // afterwards.
    auto made = make_completion_handler(record);
    ASSERT_TRUE(made) << made.error();
    ComPtr<IActivateAudioInterfaceCompletionHandler> handler = std::move(*made);
    std::atomic<bool> stop{false};
    // Starts as a failure, so S_OK can come only from the handler. It needs no lock: the main
    // thread reads it after the join.
    HRESULT completed_result = E_FAIL;
    std::thread completer([&] {
        // Gives the main thread time to be inside the wait, so that the wake-up itself is
        // exercised. The null operation must not trouble the handler.
        std::this_thread::sleep_for(120ms);
        completed_result = handler->ActivateCompleted(nullptr);
    });
    EXPECT_TRUE(wait_for_completion(*record, stop));
    completer.join();
    EXPECT_EQ(completed_result, S_OK);
    EXPECT_TRUE(record->completed);
    // Already completed: no waiting, even with the stop flag set.
    stop = true;
    EXPECT_TRUE(wait_for_completion(*record, stop));
}

TEST_F(ActivationTest, WaitGivesUpOnceTheStopFlagIsSet) {
    CompletionRecord record(7);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(120ms);
        stop = true;
    });
    // No handler exists for this record and the stopper merely sets the flag without waking
    // anybody, so the wait has to look at the flag by itself and report false.
    EXPECT_FALSE(wait_for_completion(record, stop));
    stopper.join();
    EXPECT_FALSE(record.completed);
}

TEST_F(ActivationTest, RecordHoldsTheTwelveByteBlob) {
    // Four different bytes in the process id make a wrong byte order visible: it must be stored as
    // 78 56 34 12.
    CompletionRecord record(0x12345678);
    EXPECT_EQ(record.blob.vt, VT_BLOB);
    EXPECT_EQ(record.blob.blob.cbSize, 12u);
    // The blob points into the record itself, so the record must stay at one address, neither
    // moved nor freed, for as long as Windows may read the parameters.
    EXPECT_EQ(record.blob.blob.pBlobData, reinterpret_cast<BYTE*>(&record.params));
    const uint8_t expected[12] = {1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(record.blob.blob.pBlobData, expected, 12), 0);
}

// ---- activation through the fake entry point ------------------------------

TEST_F(ActivationTest, PassesTheBlobAndDevicePathAndKeepsThemUntilCompletion) {
    std::atomic<bool> stop{false};
    // An object that does not answer for IAudioClient makes the activation fail at its very end,
    // after the arguments have been passed and the completion has run.
    FakeUnknown<IAgileObject> not_a_client("activated object");
    FakeActivation fake({.completion = FakeActivation::Completion::after_delay, .delay = 150ms});
    fake.operation.activated = &not_a_client;
    Result<ProcessLoopbackClient> result = activate_process_loopback(4242, stop);
    ASSERT_FALSE(result);

    // The fake notes the completion once ActivateCompleted has returned, which
    // may come after the library, woken inside that call, has finished.
    ASSERT_TRUE(fake.wait_completed(2000ms));
    const FakeActivation::Seen seen = fake.seen();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.device_path, std::wstring(L"VAD\\Process_Loopback"));
    EXPECT_TRUE(IsEqualIID(seen.iid, __uuidof(IAudioClient)));
    EXPECT_EQ(seen.vt, VT_BLOB);
    EXPECT_EQ(seen.blob_size, 12u);
    const uint8_t expected[12] = {1, 0, 0, 0, 0x92, 0x10, 0, 0, 0, 0, 0, 0};  // type 1, pid 4242, mode 0
    ASSERT_EQ(seen.blob.size(), 12u);
    EXPECT_EQ(std::memcmp(seen.blob.data(), expected, 12), 0);
    EXPECT_TRUE(seen.handler_agile);
    EXPECT_TRUE(seen.handler_marshals);
    EXPECT_TRUE(seen.completed);
    // The completion comes 150 ms after the call, so this holds the library to keeping the
    // parameters alive and unchanged until then, not just during the call.
    EXPECT_TRUE(seen.blob_intact_at_completion);
    EXPECT_EQ(seen.completed_result, S_OK);
    EXPECT_NE(seen.completing_thread, seen.calling_thread);
    EXPECT_EQ(fake.operation.get_result_calls.load(), 1);

    // Drops the fake's reference to the handler; 0 left means that the library kept none. The
    // ledger is checked after that, since a handler still held would count as a leftover.
    EXPECT_EQ(fake.release_handler(), 0u);
    EXPECT_EQ(ledger.check(), "");
}

TEST_F(ActivationTest, HandsOverTheActivatedClientAndReleasesTheRest) {
    using C = FakeActivation::Completion;
    // Completion may come before the activation call has even returned, so the wait must notice a
    // record that is already complete as well as be woken by a later one.
    for (C completion : {C::before_return, C::after_delay}) {
        SCOPED_TRACE(completion == C::before_return ? "completed before the wait" : "completed during the wait");
        FakeLedger row_ledger;
        // Declared outside the inner block, so the client outlives the fake activation that points
        // at it.
        FakeAudioClient client("audio client");
        {
            FakeActivation fake({.completion = completion, .delay = 80ms});
            fake.operation.activated = static_cast<IAudioClient*>(&client);
            std::atomic<bool> stop{false};
            Result<ProcessLoopbackClient> result = activate_process_loopback(1234, stop);
            ASSERT_TRUE(result) << result.error();
            EXPECT_FALSE(result->stopped);
            EXPECT_EQ(result->client.Get(), static_cast<IAudioClient*>(&client));
            EXPECT_EQ(client.references(), 1) << "only the returned client reference may remain";
            EXPECT_EQ(fake.operation.references(), 0);
            EXPECT_EQ(fake.release_handler(), 0u);
            // The result is still in scope at the ledger check, so its reference has to be dropped
            // by hand first.
            result->client.Reset();
            EXPECT_EQ(row_ledger.check(), "");
        }
    }
}

TEST_F(ActivationTest, EveryActivationFailureCarriesItsCodeAndLeaksNothing) {
    // What the finished operation hands out: nothing, an object that lacks IAudioClient, one whose
    // query fails with its own code, or one whose query claims success but gives no pointer.
    enum class Object { none, not_a_client, client_query_fails, client_query_gives_nothing };
    struct Row {
        const char* name;
        FakeActivation::Script script;
        // GetActivateResult has two codes, its own return value and the activation result it
        // passes out. Each gets a row of its own, because checking one would miss a failure in the
        // other.
        HRESULT get_result_hr;
        HRESULT activate_result;
        Object object;
        HRESULT expected_code;
    };
    using C = FakeActivation::Completion;
    const Row rows[] = {
        {"call fails", {.call_result = E_NOTIMPL}, S_OK, S_OK, Object::not_a_client, E_NOTIMPL},
        {"no operation", {.hand_out_operation = false}, S_OK, S_OK, Object::not_a_client, kNoObject},
        {"GetActivateResult fails", {}, E_ACCESSDENIED, S_OK, Object::not_a_client, E_ACCESSDENIED},
        {"activation code fails", {}, S_OK, HRESULT_FROM_WIN32(ERROR_NOT_FOUND), Object::not_a_client,
         HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
        {"no interface", {.completion = C::after_delay, .delay = 60ms}, S_OK, S_OK, Object::none, E_POINTER},
        {"not an IAudioClient", {}, S_OK, S_OK, Object::not_a_client, E_NOINTERFACE},
        {"IAudioClient query fails", {}, S_OK, S_OK, Object::client_query_fails, E_OUTOFMEMORY},
        {"IAudioClient query gives nothing", {}, S_OK, S_OK, Object::client_query_gives_nothing, E_POINTER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeLedger row_ledger;
        FakeUnknown<IAgileObject> activated("activated object");
        if (row.object == Object::client_query_fails) {
            activated.fail_query_interface(__uuidof(IAudioClient), E_OUTOFMEMORY);
        } else if (row.object == Object::client_query_gives_nothing) {
            // Success without a pointer must still count as a failure; the row expects E_POINTER,
            // so the code alone cannot be relied on.
            activated.fail_query_interface(__uuidof(IAudioClient), S_OK);
        }
        {
            FakeActivation fake(row.script);
            fake.operation.get_result_hr = row.get_result_hr;
            fake.operation.activate_result = row.activate_result;
            // Set before the activation starts, because the default script may complete at once
            // and read the object then.
            fake.operation.activated = row.object == Object::none ? nullptr : &activated;
            std::atomic<bool> stop{false};
            Result<ProcessLoopbackClient> result = activate_process_loopback(1234, stop);
            ASSERT_FALSE(result);
            // All rows share the same leading message, while the code differs and must be the one
            // from the step that failed.
            expect_windows_error(result.error(), kAppCaptureUnavailable, row.expected_code);
            EXPECT_EQ(fake.release_handler(), 0u) << "the handler is still referenced";
            EXPECT_EQ(row_ledger.check(), "");
        }
    }
}

TEST_F(ActivationTest, CompletionAfterGivingUpTouchesOnlyTheLiveRecord) {
    // Nothing completes until the test asks for it, so the stop flag is the sole way out of the
    // wait.
    FakeActivation fake({.completion = FakeActivation::Completion::on_demand});
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    Result<ProcessLoopbackClient> result = activate_process_loopback(99, stop);
    stopper.join();
    // Giving up is a successful result with stopped set and no client, so callers must look at
    // stopped before they use the client.
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->stopped);
    EXPECT_EQ(result->client.Get(), nullptr);
    EXPECT_EQ(fake.operation.references(), 0) << "the operation was not released on giving up";

    // Windows completes later: the handler, the record and the parameters
    // it points at must still be alive, and nobody is waiting any more.
    complete_late_and_expect_no_harm(fake, ledger);
}

// Completion and giving up racing each other: either outcome must leave
// nothing referenced and nothing written into freed memory.
TEST_F(ActivationTest, CompletionRacingTheStopFlagLeavesNothingBehind) {
    int stopped = 0;
    int activated = 0;
    // The completion delay grows by 2 ms a round, from 20 to 78 ms, against a stop fixed at 30 ms.
    // Early rounds tend to activate, late ones to stop, and those around round 5 are the closest
    // races.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        FakeLedger round_ledger;
        FakeAudioClient client("audio client");
        {
            FakeActivation fake({.completion = FakeActivation::Completion::after_delay,
                                 .delay = std::chrono::milliseconds(20 + 2 * round)});
            fake.operation.activated = static_cast<IAudioClient*>(&client);
            std::atomic<bool> stop{false};
            std::thread stopper([&] {
                std::this_thread::sleep_for(30ms);
                stop = true;
            });
            Result<ProcessLoopbackClient> result = activate_process_loopback(1, stop);
            stopper.join();
            ASSERT_TRUE(result) << result.error();
            (result->stopped ? stopped : activated) += 1;
            // Releases the client if the activation won; after a stop the pointer is empty and
            // this does nothing.
            result->client.Reset();
            // After a stop the completion may still be tens of milliseconds away. It has to have
            // run before the blob, the handler count and the ledger mean anything.
            ASSERT_TRUE(fake.wait_completed(2000ms));
            EXPECT_TRUE(fake.seen().blob_intact_at_completion);
            EXPECT_EQ(fake.release_handler(), 0u);
            EXPECT_EQ(round_ledger.check(), "");
        }
    }
    // The delays straddle the stop: both outcomes occur.
    EXPECT_GT(stopped, 0);
    EXPECT_GT(activated, 0);
}

}  // namespace

namespace {

// Wine has no process loopback: the real entry point must fail under our context.
TEST(RealActivation, WineRefusesProcessLoopbackUnderOurContext) {
    ensure_com_initialized();
    // The test's own process and an id that is not expected to belong to a running one: both must
    // be refused in the same way.
    const uint32_t pids[] = {GetCurrentProcessId(), 0xFFFFFFF0u};
    for (uint32_t pid : pids) {
        SCOPED_TRACE(pid);
        std::atomic<bool> stop{false};
        // No FakeActivation exists in this test, so the call reaches the system's entry point. The
        // stop flag stays false, so a failure cannot be confused with giving up.
        Result<ProcessLoopbackClient> result = activate_process_loopback(pid, stop);
        ASSERT_FALSE(result);
        // rfind with position 0 tests whether the message starts with this text; the code that
        // follows is left open.
        EXPECT_EQ(result.error().rfind(std::string(kAppCaptureUnavailable) + ": Windows returned an error: ", 0), 0u)
            << result.error();
    }
}

}  // namespace
