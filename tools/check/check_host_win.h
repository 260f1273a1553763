#pragma once
// The check's hold on Windows: child copies of this program (in a job object,
// so none outlives the check, even a check that is itself killed), its
// temporary folder and the probe of the system's session list.
#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "check/check_host.h"
#include "windows/win_owners.h"

class WindowsCheckHost : public CheckHost {
public:
    explicit WindowsCheckHost(std::wstring own_path);
    ~WindowsCheckHost() override;

    Result<uint32_t> start_child(const std::vector<std::string>& args, bool own_tree) override;
    Result<uint32_t> start_below_child(uint32_t parent_pid, const std::vector<std::string>& args) override;
    bool running(uint32_t pid) override;
    std::string output_of(uint32_t pid) override;
    bool kill(uint32_t pid) override;
    Result<std::string> temp_folder() override;
    std::optional<std::string> session_list_refusal(const std::string& output_id) override;
    SystemFacts system() override;
    std::optional<double> master_volume(const std::string& output_id) override;
    bool set_session_volume(const std::string& output_id, uint32_t pid, float volume) override;
    std::optional<double> session_volume(const std::string& output_id, uint32_t pid) override;
    EndpointFacts endpoint_facts(const std::string& endpoint_id) override;
    BinaryVersions versions() override;
    std::optional<char> key(double seconds) override;
    void discard_typed_keys() override;

private:
    struct Child {
        UniqueHandle process;
        UniqueHandle starter;  // the intermediate of a child in its own tree, kept so its id is not reused
        std::wstring output;   // file holding the child's standard output and error
    };
    Result<std::wstring> output_file(uint32_t serial);
    // This program and the library copied into the temporary folder under another name, once.
    Result<std::wstring> second_copy();

    std::wstring own_path_;
    UniqueHandle job_;
    std::wstring folder_;
    std::map<uint32_t, Child> children_;
    uint32_t serial_ = 0;
    std::wstring second_copy_;
};

// The intermediate of a child in its own tree: "kelo-audio --start-detached
// ARGS..." starts "kelo-audio ARGS..." and exits with the new process's id as
// its exit code (0 when it could not start it).
inline constexpr const char* kStartDetached = "--start-detached";
int start_detached(const std::wstring& own_path, const std::vector<std::string>& args);

// A command line that CommandLineToArgvW splits back into exactly these words.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args);
