#pragma once
// A growable ring of 32-bit float samples. Not locked: its holder takes the
// stream's queue lock around every operation.
#include <cstddef>
#include <optional>
#include <vector>

class SampleQueue {
public:
    static constexpr size_t kInitialCapacity = 48000;  // one second

    SampleQueue();

    // Puts samples after the newest one, growing to the larger of twice the
    // capacity and the length needed.
    void append(const float* samples, size_t count);
    // Appends count samples of 0.0.
    void append_silence(size_t count);
    std::optional<float> pop_oldest();
    // Moves up to max oldest samples to dst; returns how many.
    size_t take_oldest(float* dst, size_t max);
    size_t length() const { return len_; }
    size_t capacity() const { return storage_.size(); }
    void keep_oldest(size_t k);
    void keep_newest(size_t k);
    // Trims to the kFadeLength oldest samples and fades them out linearly.
    void clear_with_fade();

    static constexpr size_t kFadeLength = 384;

private:
    void reserve_for(size_t count);
    template <class Write>
    void append_with(size_t count, Write write);
    float& at(size_t position);

    std::vector<float> storage_;
    size_t head_ = 0;
    size_t len_ = 0;
};
