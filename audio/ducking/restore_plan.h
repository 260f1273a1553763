#pragma once
// What a restore sets a listed session back to, and what stays owed after
// it. Windows-free; the shell lists the sessions and makes the calls.
#include <optional>
#include <string>
#include <vector>

#include "ducking/saved_volumes.h"

// A listed session as a restore sees it.
struct ListedVolume {
    std::string instance_id;
    std::string session_id;
    std::optional<float> current;  // nothing: the read failed
};

// The volume a listed session is set back to, or nothing to leave it alone:
// its instance entry's; else, when it carries the level left at its session
// identifier (a session Windows started at the level we left), that
// identifier's volume; else the volume of a name equal to its non-empty
// session identifier, as files held them before left levels were saved.
std::optional<float> restore_volume_for(const SavedSessions& owed, const ListedVolume& session);

// What is still owed after a restore over a listing that succeeded; put_back
// tells, per listed session, whether it was set back. An entry leaves when a
// session it matched was set back (a session identifier also when any of
// its sessions was: Windows now keeps that volume for it), or when its
// volume lies outside 0..1, which Windows never takes. Where the listing is
// complete, an instance that is not listed has ended and can never match
// again, so its entry leaves too; a session identifier stays for the
// application's next start.
SavedSessions still_owed(SavedSessions owed, const std::vector<ListedVolume>& listed,
                         const std::vector<bool>& put_back, bool listing_complete);
