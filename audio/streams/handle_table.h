#pragma once
// The values the host holds for its streams and ducking workers. A value
// names a slot and the generation the slot had when the value was handed
// out; a slot's generation moves on whenever its record goes, so a value is
// never handed out twice and an old one never finds a newer record. Every
// call looks its value up and counts itself in the slot while it runs; a
// close first shuts the slot to new calls, then waits for those in flight,
// and only then takes the record. A call made with an old value may count
// itself in the slot for a moment before it finds the value stale: a close
// of the slot's present value then waits that moment too.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

// Which of a slot's call counters the calling thread counts itself in: the
// host's threads get different ones in turn, so that a reader and a writer
// on one handle do not pass one cache line back and forth.
inline size_t calling_thread_counter() noexcept {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

template <class Handle, class Record, size_t kCapacity>
class HandleTable {
    static_assert(kCapacity > 0 && kCapacity <= (size_t{1} << 16));
    static_assert(sizeof(void*) == 8, "handle values carry a 47-bit generation");

    static constexpr unsigned kIndexBits = 16;
    static constexpr size_t kCounters = 8;
    // A slot's state: generation << 1 | closing; 0 while no record is there.
    static constexpr uint64_t kClosing = 1;

    struct alignas(64) CallCounter {
        std::atomic<uint32_t> calls{0};
    };

    struct alignas(64) Slot {
        std::atomic<uint64_t> state{0};
        Record* record = nullptr;
        uint64_t generation = 1;  // the next value's; under lock_
        size_t next_free = 0;     // under lock_
        // Calls in flight, spread over one counter per group of threads.
        CallCounter counters[kCounters];
    };

public:
    // A slot held for a record before anything that cannot be undone (a
    // worker thread) exists; given back unless published.
    class Reservation {
    public:
        Reservation(HandleTable& table, size_t index) : table_(&table), index_(index) {}
        Reservation(Reservation&& other) noexcept : table_(other.table_), index_(other.index_) { other.table_ = nullptr; }
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation() {
            if (table_ != nullptr) table_->give_back(index_, false);
        }

    private:
        friend class HandleTable;
        HandleTable* table_;
        size_t index_;
    };

    // One call in flight: its record stays alive until the Use ends.
    class Use {
    public:
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() {
            if (counter_ != nullptr) counter_->calls.fetch_sub(1, std::memory_order_release);
        }
        explicit operator bool() const { return counter_ != nullptr; }
        Record* operator->() const { return record_; }
        Record& operator*() const { return *record_; }

    private:
        friend class HandleTable;
        Use(CallCounter* counter, Record* record) : counter_(counter), record_(record) {}
        CallCounter* counter_;
        Record* record_;
    };

    // Throws std::bad_alloc when every slot is taken.
    Reservation reserve() {
        std::lock_guard guard(lock_);
        size_t index;
        if (free_head_ != kNone) {
            index = free_head_;
            free_head_ = slots_[index].next_free;
        } else if (unused_ < kCapacity) {
            index = unused_++;
        } else {
            throw std::bad_alloc();
        }
        return Reservation(*this, index);
    }

    // The record belongs to the table from now on, until close gives it back.
    Handle* publish(Reservation reservation, Record* record) noexcept {
        const size_t index = reservation.index_;
        reservation.table_ = nullptr;
        Slot& slot = slots_[index];
        uint64_t generation;
        {
            std::lock_guard guard(lock_);
            generation = slot.generation;
        }
        slot.record = record;
        slot.state.store(generation << 1, std::memory_order_release);
        return reinterpret_cast<Handle*>(static_cast<uintptr_t>((generation << kIndexBits) | index));
    }

    // Empty when the value names no record, or its close has begun.
    Use use(Handle* handle) noexcept {
        Slot* slot = find(handle);
        if (slot == nullptr) return Use(nullptr, nullptr);
        CallCounter& counter = slot->counters[calling_thread_counter() % kCounters];
        // Counted first, then the state looked at; a close sets its bit first,
        // then looks at the counters: one of the two sees the other.
        counter.calls.fetch_add(1, std::memory_order_seq_cst);
        if (slot->state.load(std::memory_order_seq_cst) != generation_of(handle) << 1) {
            counter.calls.fetch_sub(1, std::memory_order_release);
            return Use(nullptr, nullptr);
        }
        return Use(&counter, slot->record);
    }

    // Shuts the value to new calls, waits for the calls in flight and hands
    // the record back; null when the value names no record or another close
    // of it has begun. The value never names anything again.
    Record* close(Handle* handle) noexcept {
        Slot* slot = find(handle);
        if (slot == nullptr) return nullptr;
        uint64_t live = generation_of(handle) << 1;
        if (!slot->state.compare_exchange_strong(live, live | kClosing, std::memory_order_seq_cst)) return nullptr;
        // A call in flight holds at most a queue lock for one step.
        for (CallCounter& counter : slot->counters) {
            for (int turn = 0; counter.calls.load(std::memory_order_seq_cst) != 0; ++turn) {
                if (turn < 1000) {
                    std::this_thread::yield();
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
        }
        Record* record = slot->record;
        slot->record = nullptr;
        slot->state.store(0, std::memory_order_release);
        give_back(static_cast<size_t>(reinterpret_cast<uintptr_t>(handle) & kIndexMask), true);
        return record;
    }

private:
    static constexpr size_t kIndexMask = (size_t{1} << kIndexBits) - 1;
    static constexpr size_t kNone = SIZE_MAX;

    static uint64_t generation_of(Handle* handle) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) >> kIndexBits;
    }

    Slot* find(Handle* handle) noexcept {
        const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
        const size_t index = value & kIndexMask;
        if (value >> kIndexBits == 0 || index >= kCapacity) return nullptr;
        return &slots_[index];
    }

    void give_back(size_t index, bool used) noexcept {
        std::lock_guard guard(lock_);
        if (used) ++slots_[index].generation;
        slots_[index].next_free = free_head_;
        free_head_ = index;
    }

    std::mutex lock_;
    size_t free_head_ = kNone;
    size_t unused_ = 0;
    Slot slots_[kCapacity];
};
