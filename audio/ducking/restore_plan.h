#pragma once
// What a restore sets a listed session back to, and what stays owed after
// it. Windows-free; the shell lists the sessions and makes the calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ducking/saved_volumes.h"

// A listed session as a restore sees it.
struct ListedVolume {
    std::string instance_id;
    std::string session_id;
    std::optional<float> current;  // nothing: the read failed
    uint32_t pid = 0;
};

// The volume a listed session is set back to, or nothing to leave it alone
// (always nothing for an empty instance identifier, which names no session):
// its instance entry's; else, when it carries the level left at its session
// identifier (a session Windows started at the level we left), that
// identifier's volume; else the volume of a name equal to its non-empty
// session identifier, as files held them before left levels were saved.
std::optional<float> restore_volume_for(const SavedSessions& owed, const ListedVolume& session);

// What is still owed after a restore over a listing that succeeded; put_back
// tells, per listed session, whether it was set back. An entry leaves when a
// session it matched was set back (a session identifier also when any of
// its sessions was: Windows now keeps that volume for it), or when its
// volume lies outside 0..1, which Windows never takes, or when its name is
// empty, which no session matches. Where the listing is
// complete, an instance that is not listed has ended and can never match
// again, so its entry leaves too; a session identifier stays for the
// application's next start.
//
// An enumerator may miss a session created a moment ago, and another
// process may just have lowered it: an instance whose process may still run
// (may_still_run, given its identifier) is never taken for ended.
SavedSessions still_owed(SavedSessions owed, const std::vector<ListedVolume>& listed,
                         const std::vector<bool>& put_back, bool listing_complete,
                         const std::function<bool(const std::string&)>& may_still_run = nullptr);

// The process id at the end of an instance identifier in Windows' form (the
// session identifier, then "|1%b" and the id), or nothing for another form.
std::optional<uint32_t> pid_in_instance_id(std::string_view instance_id);

// The session identifiers of which a session saved by instance is listed.
std::unordered_set<std::string> identifiers_with_ours_listed(const SavedSessions& owed,
                                                             const std::vector<ListedVolume>& listed);

// Drops the entry of each session identifier that Windows or the user has
// given a volume of its own: a listed session of it that we never saved sits
// away from the level we left it at and from the volume we saved (where it
// would start beside ours), no session we saved under it is listed,
// and witness(i) says that listed[i] can tell, having not started beside one
// of ours (Windows may keep a session's volume only when it ends, so one
// started beside ours reports what was kept before). Returns how many left.
size_t forget_identifiers_given_a_volume(SavedSessions& owed, const std::vector<ListedVolume>& listed,
                                         const std::function<bool(size_t)>& witness);

// What a worker has seen of each session identifier it owes: the instances
// of it that were listed beside one of ours, or when the identifier came to
// be owed. They prove nothing of what Windows keeps for it.
struct IdentifierWitnesses {
    std::unordered_map<std::string, std::unordered_set<std::string>> beside_ours;
};

// One pass's look at the identifiers owed: notes the instances that prove
// nothing, then drops the identifiers that the others show given a volume
// of their own (forget_identifiers_given_a_volume).
void watch_identifiers(SavedSessions& owed, IdentifierWitnesses& seen, const std::vector<ListedVolume>& listed);
