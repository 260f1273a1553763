/*
 * Keeps one mutex-guarded table for the process, from each live claim to the names it owes, which
 * set replaces whole and a query merges across claims on one file.
 */
#include "ducking/state_file_claims.h"

#include <map>
#include <mutex>

#include "ducking/state_file.h"

namespace {

struct Claims {
    std::mutex lock;
    // Keyed by address, so two claims on one file keep separate sets and a name both owe outlasts
    // either.
    std::map<const StateFileClaim*, std::unordered_set<std::string>> names;
};

// Never destroyed: a worker may still end while the process exits.
Claims& claims() {
    static Claims* all = new Claims;
    return *all;
}

}  // namespace

StateFileClaim::StateFileClaim(std::string file_key) : file_key_(std::move(file_key)) {
    std::lock_guard guard(claims().lock);
    claims().names.emplace(this, std::unordered_set<std::string>{});
}

StateFileClaim::~StateFileClaim() {
    std::lock_guard guard(claims().lock);
    claims().names.erase(this);
}

void StateFileClaim::set(std::unordered_set<std::string> names) {
    std::lock_guard guard(claims().lock);
    claims().names[this] = std::move(names);
}

std::unordered_set<std::string> claimed_state_file_names(const std::string& file_key, const StateFileClaim* except) {
    std::unordered_set<std::string> out;
    std::lock_guard guard(claims().lock);
    for (const auto& [claim, names] : claims().names) {
        // Reading the key through the pointer needs the lock: the destructor must take it to erase
        // its entry before file_key_ dies.
        if (claim == except || !same_state_file_key(claim->file_key(), file_key)) continue;
        out.insert(names.begin(), names.end());
    }
    return out;
}
