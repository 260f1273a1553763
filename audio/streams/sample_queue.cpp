#include "streams/sample_queue.h"

#include <algorithm>
#include <cstring>

SampleQueue::SampleQueue() : storage_(kInitialCapacity) {}

float& SampleQueue::at(size_t position) {
    const size_t slot = head_ + position;
    return storage_[slot < storage_.size() ? slot : slot - storage_.size()];
}

void SampleQueue::reserve_for(size_t count) {
    const size_t capacity = storage_.size();
    if (count <= capacity - len_) return;
    std::vector<float> grown(std::max(capacity * 2, len_ + count));
    // Unwrap the ring into the new storage so that the oldest sample sits at 0.
    const size_t first = std::min(len_, capacity - head_);
    std::memcpy(grown.data(), storage_.data() + head_, first * sizeof(float));
    std::memcpy(grown.data() + first, storage_.data(), (len_ - first) * sizeof(float));
    storage_.swap(grown);
    head_ = 0;
}

// write(destination, offset, n) fills n places with the samples from offset
// on: once from the tail towards the end of storage, once from its start.
template <class Write>
void SampleQueue::append_with(size_t count, Write write) {
    if (count == 0) return;
    reserve_for(count);
    const size_t capacity = storage_.size();
    const size_t tail = (head_ + len_) % capacity;
    const size_t first = std::min(count, capacity - tail);
    write(storage_.data() + tail, 0, first);
    write(storage_.data(), first, count - first);
    len_ += count;
}

void SampleQueue::append(const float* samples, size_t count) {
    append_with(count, [samples](float* destination, size_t offset, size_t n) {
        std::memcpy(destination, samples + offset, n * sizeof(float));
    });
}

void SampleQueue::append_silence(size_t count) {
    append_with(count, [](float* destination, size_t, size_t n) { std::fill_n(destination, n, 0.0f); });
}

std::optional<float> SampleQueue::pop_oldest() {
    if (len_ == 0) return std::nullopt;
    const float sample = storage_[head_];
    keep_newest(len_ - 1);
    return sample;
}

size_t SampleQueue::take_oldest(float* dst, size_t max) {
    const size_t n = std::min(len_, max);
    if (n == 0) return 0;
    const size_t first = std::min(n, storage_.size() - head_);
    std::memcpy(dst, storage_.data() + head_, first * sizeof(float));
    std::memcpy(dst + first, storage_.data(), (n - first) * sizeof(float));
    keep_newest(len_ - n);
    return n;
}

void SampleQueue::keep_oldest(size_t k) {
    if (len_ > k) len_ = k;
    if (len_ == 0) head_ = 0;
}

void SampleQueue::keep_newest(size_t k) {
    if (len_ <= k) return;
    const size_t dropped = len_ - k;
    head_ += dropped;
    if (head_ >= storage_.size()) head_ -= storage_.size();
    len_ = k;
    if (len_ == 0) head_ = 0;
}

void SampleQueue::clear_with_fade() {
    keep_oldest(kFadeLength);
    const size_t n = len_;
    for (size_t i = 0; i < n; ++i) {
        const float factor = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        at(i) = at(i) * factor;
    }
}
