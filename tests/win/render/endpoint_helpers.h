#pragma once
// What the render tests on the private PulseAudio endpoints share: endpoint
// ids by name, a recorder of a sink's monitor, signal measurements, and Unix
// commands (pactl) started from the Wine process.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/library_loader.h"

namespace render_test {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 48000.0;

struct DeviceEntry {
    std::string id;
    std::string name;
    bool is_default = false;
};

// Reads the JSON string starting at text[pos] (the opening quote).
inline std::string read_json_string(const std::string& text, size_t& pos) {
    std::string value;
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        value += text[pos];
    }
    ++pos;
    return value;
}

// The array ka_devices returns; escapes other than \" and \\ do not occur in
// the names of the private server.
inline std::vector<DeviceEntry> parse_devices(const std::string& json) {
    std::vector<DeviceEntry> devices;
    size_t pos = 0;
    while ((pos = json.find("{\"id\":", pos)) != std::string::npos) {
        DeviceEntry entry;
        pos += 6;
        entry.id = read_json_string(json, pos);
        pos = json.find("\"name\":", pos) + 7;
        entry.name = read_json_string(json, pos);
        pos = json.find("\"default\":", pos) + 10;
        entry.is_default = json.compare(pos, 4, "true") == 0;
        devices.push_back(entry);
    }
    return devices;
}

inline std::vector<DeviceEntry> list_devices(const KeloAudio& audio, bool outputs) {
    char* json = audio.devices(outputs ? 1 : 0);
    if (json == nullptr) return {};
    return parse_devices(audio.take(json));
}

inline std::optional<DeviceEntry> find_by_name(const KeloAudio& audio, bool outputs, const std::string& name) {
    for (const DeviceEntry& entry : list_devices(audio, outputs)) {
        if (entry.name == name) return entry;
    }
    return std::nullopt;
}

inline std::optional<DeviceEntry> current_default(const KeloAudio& audio) {
    for (const DeviceEntry& entry : list_devices(audio, true)) {
        if (entry.is_default) return entry;
    }
    return std::nullopt;
}

// Starts a command line with its output discarded. Wine starts Unix programs
// too, but gives no handle to wait on for them.
inline std::optional<PROCESS_INFORMATION> start_process(const std::wstring& command_line) {
    std::wstring line = command_line;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = nul;
    startup.hStdError = nul;
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) return std::nullopt;
    return process;
}

// Runs a Windows program and returns its exit code, or -1.
inline int run_command(const std::wstring& command_line, DWORD timeout_ms = 20000) {
    auto process = start_process(command_line);
    if (!process) return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process->hProcess, timeout_ms) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process->hProcess, &code);
    }
    CloseHandle(process->hThread);
    CloseHandle(process->hProcess);
    return static_cast<int>(code);
}

inline std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// The runtime folder of the private servers, as a Windows path (Z: is /).
inline std::string runtime_folder() {
    const char* dir = std::getenv("KELO_RUNTIME_DIR");
    return dir ? std::string(dir) : std::string();
}

// Starts a Unix command line through /bin/sh. Wine gives no handle to wait
// on for a Unix process, so the command leaves a file behind when it is done.
inline bool start_shell(const std::string& script) {
    auto process = start_process(L"/bin/sh -c \"" + widen(script) + L"\"");
    if (!process) return false;
    CloseHandle(process->hThread);
    CloseHandle(process->hProcess);
    return true;
}

// Waits for a file the shell writes (Unix path) and returns its content.
inline std::optional<std::string> wait_for_file(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::ifstream file("Z:" + path);
        if (file) {
            std::stringstream content;
            content << file.rdbuf();
            return content.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// A null sink of our own, loaded with pactl and unloaded on request or at the
// end, so that the shared sinks stay.
class ExtraSink {
public:
    explicit ExtraSink(const std::string& name) : base_(runtime_folder() + "/" + name) {
        std::remove(("Z:" + base_ + ".module").c_str());
        std::remove(("Z:" + base_ + ".unloaded").c_str());
        start_shell("/usr/bin/pactl load-module module-null-sink sink_name=" + name +
                    " rate=48000 sink_properties=device.description=" + name + " > " + base_ + ".tmp && mv " + base_ +
                    ".tmp " + base_ + ".module");
        if (auto index = wait_for_file(base_ + ".module", std::chrono::seconds(10))) {
            std::stringstream(*index) >> module_;
        }
    }
    ~ExtraSink() { unload(); }
    bool loaded() const { return !module_.empty(); }
    // True once pactl has unloaded the module.
    bool unload() {
        if (module_.empty()) return false;
        start_shell("/usr/bin/pactl unload-module " + module_ + " && touch " + base_ + ".unloaded");
        module_.clear();
        return wait_for_file(base_ + ".unloaded", std::chrono::seconds(10)).has_value();
    }

private:
    std::string base_;
    std::string module_;
};

// Records a capture endpoint (a sink's monitor) through ka_open_capture and
// notes when each sample arrived.
class MonitorRecorder {
public:
    MonitorRecorder(const KeloAudio& audio, const std::string& monitor_id) : audio_(audio) {
        if (audio_.open_capture == nullptr) {
            error_ = "ka_open_capture is not exported";
            return;
        }
        handle_ = audio_.open_capture(monitor_id.c_str(), 0);
        if (handle_ == nullptr) {
            error_ = audio_.error_text();
            return;
        }
        ok_ = true;
        thread_ = std::thread([this] { poll(); });
    }
    ~MonitorRecorder() {
        stop();
        if (handle_) audio_.close(handle_);
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    void stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<float> samples() const {
        std::lock_guard guard(lock_);
        return samples_;
    }
    size_t count() const {
        std::lock_guard guard(lock_);
        return samples_.size();
    }
    // When the sample at index had arrived (the poll that delivered it).
    std::optional<Clock::time_point> arrival_of(size_t index) const {
        std::lock_guard guard(lock_);
        for (const auto& [end, when] : arrivals_) {
            if (index < end) return when;
        }
        return std::nullopt;
    }
    // Blocks until at least count samples were recorded (or the time-out).
    bool wait_for(size_t count, std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (this->count() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    void append(const float* data, size_t count) {
        std::lock_guard guard(lock_);
        samples_.insert(samples_.end(), data, data + count);
        arrivals_.push_back({samples_.size(), Clock::now()});
    }

    void poll() {
        std::vector<float> buffer(48000);
        while (!quit_) {
            const intptr_t got = audio_.read(handle_, buffer.data(), buffer.size());
            if (got < 0) break;
            if (got > 0) append(buffer.data(), static_cast<size_t>(got));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const KeloAudio& audio_;
    StreamHandle* handle_ = nullptr;
    std::string error_;
    bool ok_ = false;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    mutable std::mutex lock_;
    std::vector<float> samples_;
    std::vector<std::pair<size_t, Clock::time_point>> arrivals_;
};

// amplitude * sin(2 pi f t + phase); the phase keeps every sample of a 1 kHz
// or 375 Hz tone well away from zero, so "non-zero" means "played".
inline std::vector<float> tone(double frequency, double amplitude, size_t count, double phase = 0.0654) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / kRate + phase));
    }
    return samples;
}

inline double rms(const std::vector<float>& samples, size_t begin, size_t end) {
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i) sum += double(samples[i]) * samples[i];
    return end > begin ? std::sqrt(sum / double(end - begin)) : 0.0;
}

// Frequency from the rising zero crossings, interpolated between samples.
inline double frequency(const std::vector<float>& samples, size_t begin, size_t end) {
    std::optional<double> first, last;
    int crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            const double at = double(i - 1) + samples[i - 1] / double(samples[i - 1] - samples[i]);
            if (!first) first = at;
            else ++crossings;
            last = at;
        }
    }
    if (!first || crossings == 0) return 0.0;
    return crossings * kRate / (*last - *first);
}

inline size_t first_above(const std::vector<float>& samples, float threshold, size_t from = 0) {
    for (size_t i = from; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold) return i;
    }
    return samples.size();
}

inline size_t count_nonzero(const std::vector<float>& samples, size_t begin = 0) {
    size_t count = 0;
    for (size_t i = begin; i < samples.size(); ++i) count += samples[i] != 0.0f;
    return count;
}

}  // namespace render_test
