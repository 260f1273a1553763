#pragma once
// What "kelo-audio check" needs of the system beyond the library: child
// copies of this program, a temporary folder, the probes it makes with its
// own Windows calls, and the keys a person presses.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check/check_rules.h"
#include "errors/result.h"

// The product version and the build identifier (the "BuildId" string:
// the commit, marked when the tree had changes) each binary's version
// resource carries; none where it has none or it cannot be read.
struct BinaryVersions {
    std::optional<std::string> tool;     // kelo-audio.exe
    std::optional<std::string> library;  // kelo_audio.dll beside it
    std::optional<std::string> tool_build{};
    std::optional<std::string> library_build{};
};

class CheckHost {
public:
    virtual ~CheckHost() = default;
    // Starts this program with args as a child; with own_tree, in a process
    // tree of its own (not below the checking process). Its process id.
    virtual Result<uint32_t> start_child(const std::vector<std::string>& args, bool own_tree) = 0;
    // Starts a copy of this program under another file name with args, as a
    // process of the earlier child parent_pid (its parent is that child), so
    // that its audio session is a new one of that child's application: one
    // whose session identifier is not the child's, so that Windows gives it no
    // volume kept for the child's. Held and ended like any child.
    virtual Result<uint32_t> start_below_child(uint32_t parent_pid, const std::vector<std::string>& args) = 0;
    virtual bool running(uint32_t pid) = 0;
    // What the child wrote to its standard output and error so far.
    virtual std::string output_of(uint32_t pid) = 0;
    // Ends the child at once, as a crash would; true once it has ended.
    virtual bool kill(uint32_t pid) = 0;
    // A folder for the check's temporary files, made on first use and removed
    // with everything in it when the host goes (after its children).
    virtual Result<std::string> temp_folder() = 0;
    // The Windows error with which the system refuses to list the audio sessions
    // of an output, or none when it lists them (ka_apps itself leaves a refusal
    // below its top level unreported).
    virtual std::optional<std::string> session_list_refusal(const std::string& output_id) = 0;
    // The Windows version (and Wine's, under Wine) this runs on.
    virtual SystemFacts system() = 0;
    // The output's master volume (0 to 1) as its endpoint volume control
    // reads it; none when it cannot be read.
    virtual std::optional<double> master_volume(const std::string& output_id) = 0;
    // Sets the master volume of pid's audio sessions on the output through
    // the check's own session calls, not the library's; false when none was set.
    virtual bool set_session_volume(const std::string& output_id, uint32_t pid, float volume) = 0;
    // The highest master volume among pid's audio sessions on the output, read
    // through the same session calls; none while it has no session there (or
    // none can be read).
    virtual std::optional<double> session_volume(const std::string& output_id, uint32_t pid) = 0;
    // What the endpoint's properties, mix format and volume control say (each
    // none where it cannot be read).
    virtual EndpointFacts endpoint_facts(const std::string& endpoint_id) = 0;
    virtual BinaryVersions versions() = 0;
    // The next key the person at the PC presses, waiting at most `seconds`:
    // a letter in lower case, '\r' for Enter, '\0' when the input has ended
    // (nobody can answer); none when no key came in that time.
    virtual std::optional<char> key(double seconds) = 0;
    // Drops the keys pressed before now, so that a key typed while an
    // earlier step ran does not answer the question that comes next.
    virtual void discard_typed_keys() = 0;
};
