#include "errors/last_error.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "exports/kelo_audio.h"
#include "errors/result.h"

namespace {

struct LastError {
    std::mutex lock;
    std::string text;
};

// Created on first use and never destroyed, so that a worker storing a text
// while the process exits never meets a destroyed slot. It lives in static
// storage, so that creating it needs no memory (store_last_error relies on it).
LastError& last_error() {
    alignas(LastError) static unsigned char storage[sizeof(LastError)];
    static LastError* slot = new (storage) LastError;
    return *slot;
}

}  // namespace

void set_last_error(std::string_view text) {
    store_last_error(std::string(text));
}

void store_last_error(std::string text) {
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    LastError& slot = last_error();
    std::string old;
    {
        std::lock_guard guard(slot.lock);
        old.swap(slot.text);
        slot.text.swap(text);
    }
}

std::string last_error_text() {
    LastError& slot = last_error();
    std::lock_guard guard(slot.lock);
    return slot.text;
}

char* hand_out_text(std::string_view text) {
    char* block = static_cast<char*>(std::malloc(text.size() + 1));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    return block;
}

namespace {

// What ka_error hands out when the copy cannot be made: never null, and
// never freed (ka_free knows it).
constexpr char kFaultCopy[] = "falha interna no \xC3\xA1udio";
static_assert(std::string_view(kFaultCopy) == kInternalFault);

}  // namespace

extern "C" char* ka_error(void) noexcept {
    try {
        LastError& slot = last_error();
        std::lock_guard guard(slot.lock);
        return hand_out_text(slot.text);
    } catch (...) {
        return const_cast<char*>(kFaultCopy);
    }
}

extern "C" void ka_free(char* text) noexcept {
    if (text == kFaultCopy) return;
    std::free(text);
}
