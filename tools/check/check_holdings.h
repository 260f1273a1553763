#pragma once
// What the check holds while it runs: the library's streams and ducking
// handles, its child processes and the state files of its ducking steps.
// clean_up gives all of it back in the one order that leaves no session
// lowered, whatever step was running when the check ended.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "check/check_host.h"
#include "exports/kelo_audio_api.h"
#include "utf8_path.h"

class CheckHoldings {
public:
    CheckHoldings(const KaApi& api, CheckHost& host) : api_(api), host_(host) {}
    ~CheckHoldings() { clean_up(); }
    CheckHoldings(const CheckHoldings&) = delete;
    CheckHoldings& operator=(const CheckHoldings&) = delete;

    // A stream closed when it goes out of scope, or by clean_up on any path.
    class Stream {
    public:
        Stream(CheckHoldings& holdings, StreamHandle* handle) : holdings_(holdings), handle_(handle) {
            if (handle_) holdings_.streams_.push_back(handle_);
        }
        ~Stream() { close(); }
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        StreamHandle* get() const { return handle_; }
        explicit operator bool() const { return handle_ != nullptr; }
        void reset(StreamHandle* handle) {
            close();
            handle_ = handle;
            if (handle_) holdings_.streams_.push_back(handle_);
        }
        void close() {
            if (!handle_) return;
            auto& open = holdings_.streams_;
            open.erase(std::remove(open.begin(), open.end(), handle_), open.end());
            holdings_.api_.close(handle_);
            handle_ = nullptr;
        }

    private:
        CheckHoldings& holdings_;
        StreamHandle* handle_;
    };

    void hold_child(uint32_t pid) { children_.push_back(pid); }
    // A child that ducks: ended before any state file is recovered.
    void hold_ducking_child(uint32_t pid) {
        children_.push_back(pid);
        ducking_children_.push_back(pid);
    }
    void hold_duck(DuckHandle* handle) { ducks_.push_back(handle); }
    // Hands the handle back to ka_unduck, now instead of at clean_up.
    void unduck(DuckHandle* handle) {
        ducks_.erase(std::remove(ducks_.begin(), ducks_.end(), handle), ducks_.end());
        api_.unduck(handle);
    }
    void hold_state_file(const std::string& path) { state_files_.push_back(path); }

    // The ducking child ends first and only then are the state files
    // recovered (it would lower again what was put back), ducking stopped
    // and recovered before the playing child ends, so that no session is
    // left lowered; then streams are closed and the other children ended.
    void clean_up() {
        for (DuckHandle* handle : ducks_) api_.unduck(handle);
        ducks_.clear();
        for (const uint32_t pid : ducking_children_) host_.kill(pid);
        ducking_children_.clear();
        for (const auto& path : state_files_) {
            std::error_code ignored;
            if (std::filesystem::exists(utf8_path(path), ignored)) api_.recover(path.c_str());
            // The lock file that ducking and recovery leave beside a state
            // file: ours alone, once the file has gone.
            if (!std::filesystem::exists(utf8_path(path), ignored)) {
                std::filesystem::remove(utf8_path(path + ".lock"), ignored);
            }
        }
        state_files_.clear();
        for (StreamHandle* stream : streams_) api_.close(stream);
        streams_.clear();
        for (const uint32_t pid : children_) host_.kill(pid);
        children_.clear();
    }

private:
    const KaApi& api_;
    CheckHost& host_;
    std::vector<uint32_t> children_;
    std::vector<uint32_t> ducking_children_;
    std::vector<StreamHandle*> streams_;
    std::vector<DuckHandle*> ducks_;
    std::vector<std::string> state_files_;
};
