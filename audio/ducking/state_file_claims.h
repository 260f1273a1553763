#pragma once
// What the running ducking workers of this process owe in the state files,
// by each file's key (state_file_key): ka_recover leaves it alone, and a worker
// that stops leaves what another still owes. Windows-free.
#include <string>
#include <unordered_set>

// One worker's claim on the members of the file at `file_key`, from its
// construction to its end.
class StateFileClaim {
public:
    explicit StateFileClaim(std::string file_key);
    ~StateFileClaim();
    StateFileClaim(const StateFileClaim&) = delete;
    StateFileClaim& operator=(const StateFileClaim&) = delete;

    // The member names the worker owes from now on.
    void set(std::unordered_set<std::string> names);
    const std::string& file_key() const { return file_key_; }

private:
    std::string file_key_;
};

// The member names claimed at `file_key` (or a spelling of it that differs
// in ASCII case) by every claim but `except`.
std::unordered_set<std::string> claimed_state_file_names(const std::string& file_key,
                                                         const StateFileClaim* except = nullptr);
