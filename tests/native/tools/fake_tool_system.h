#pragma once
// The PC's answers about processes and files for the tool's commands:
// processes that run, and folders that refuse to be written (Windows'
// read-only or access-denied folders, which a test run by root cannot make),
// each refusal with a text in the form Windows' own would take.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "commands.h"

class FakeSystem : public ToolSystem {
public:
    explicit FakeSystem(std::set<uint32_t> running_pids = {}) : running(std::move(running_pids)) {}
    bool process_running(uint32_t pid) override { return running.count(pid) > 0; }
    std::optional<std::string> write_refusal(const std::string& path) override {
        for (const auto& folder : read_only)
            if (path.starts_with(folder + "/")) return std::string(kAccessDenied);
        return std::nullopt;
    }
    std::optional<std::string> read_refusal(const std::string& path) override {
        if (!std::filesystem::exists(path)) return std::string(kNotFound);
        return std::nullopt;
    }
    static constexpr const char* kAccessDenied = "CreateFileW: Windows returned an error: Access is denied. (0x80070005)";
    static constexpr const char* kNotFound =
        "CreateFileW: Windows returned an error: The system cannot find the file specified. (0x80070002)";
    std::set<uint32_t> running;
    std::set<std::string> read_only;
};
