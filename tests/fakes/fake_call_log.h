#pragma once
// An ordered log of calls into fakes, each with the thread that made it, for
// tests about the order of calls across fakes and threads.
#include <windows.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class FakeCallLog {
public:
    struct Entry {
        std::string call;
        DWORD thread = 0;
        std::string detail;
    };

    void add(std::string call, std::string detail = {}) {
        std::lock_guard guard(lock_);
        entries_.push_back({std::move(call), GetCurrentThreadId(), std::move(detail)});
    }
    std::vector<Entry> entries() const {
        std::lock_guard guard(lock_);
        return entries_;
    }
    // "call [thread] detail" per entry, for failure messages.
    std::string describe() const {
        std::string text;
        for (const Entry& entry : entries()) {
            text += entry.call + " [" + std::to_string(entry.thread) + "] " + entry.detail + "\n";
        }
        return text;
    }

private:
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
};
