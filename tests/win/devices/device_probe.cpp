// Drives the real kelo_audio.dll for the endpoint tests that a Python script
// checks (JSON parsing, tone analysis, PulseAudio set-up):
//   device_probe list                      one line per ka_devices argument: "<outputs> <json>"
//   device_probe open <hex id> <loopback>  "ok" or "error <text>"
//   device_probe capture <hex id> <seconds> <file>
//                                          reads for that long, writes the float samples to file,
//                                          prints "samples <n> seconds <elapsed>"
//   device_probe no-server                 exit 0 when Wine has no endpoint at all
//   device_probe apartments <state path>  lines "fresh <call> <listed|null> <hr>": each call on a thread
//                                          without COM, then what CoInitializeEx(COINIT_APARTMENTTHREADED)
//                                          returns there; then "sta <call> <json or null ...>" for the calls
//                                          made on a thread that is already a single-threaded apartment,
//                                          and "sta-after <hr> <sta|other>": that thread's apartment after them.
//                                          An STA starts Wine's desktop process, which keeps the standard
//                                          handles it inherits: send this mode's output to a file, not a pipe.
#include <windows.h>

#include <objbase.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/library_loader.h"

namespace {

KeloAudio audio;

std::string from_hex(const char* hex) {
    std::string bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        const char pair[3] = {hex[i], hex[i + 1], 0};
        bytes += static_cast<char>(strtoul(pair, nullptr, 16));
    }
    return bytes;
}

int list() {
    for (int32_t outputs : {1, 0, -7, 2}) {
        char* json = audio.devices(outputs);
        if (json == nullptr) {
            printf("%d null %s\n", outputs, audio.error_text().c_str());
        } else {
            printf("%d %s\n", outputs, audio.take(json).c_str());
        }
    }
    return 0;
}

int open(const char* hex_id, const char* loopback) {
    StreamHandle* stream = audio.open_capture(from_hex(hex_id).c_str(), atoi(loopback));
    if (stream == nullptr) {
        printf("error %s\n", audio.error_text().c_str());
    } else {
        printf("ok\n");
        audio.close(stream);
    }
    return 0;
}

int capture(const char* hex_id, const char* seconds, const char* path) {
    StreamHandle* stream = audio.open_capture(from_hex(hex_id).c_str(), 0);
    if (stream == nullptr) {
        printf("error %s\n", audio.error_text().c_str());
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + std::chrono::duration<double>(atof(seconds));
    std::vector<float> samples;
    std::vector<float> buffer(48000);
    auto last_read = started;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const intptr_t n = audio.read(stream, buffer.data(), buffer.size());
        if (n < 0) {
            printf("error %s\n", audio.error_text().c_str());
            audio.close(stream);
            return 1;
        }
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + n);
        last_read = std::chrono::steady_clock::now();
    }
    audio.close(stream);
    FILE* file = fopen(path, "wb");
    if (file == nullptr) return 1;
    fwrite(samples.data(), sizeof(float), samples.size(), file);
    fclose(file);
    printf("samples %zu seconds %.6f\n", samples.size(), std::chrono::duration<double>(last_read - started).count());
    return 0;
}

// Wine without an audio server: no endpoint, and the default cannot be found.
int no_server() {
    int failures = 0;
    for (int32_t outputs : {1, 0}) {
        const std::string json = audio.take(audio.devices(outputs));
        if (json != "[]") {
            printf("ka_devices(%d) gave %s\n", outputs, json.c_str());
            ++failures;
        }
    }
    for (int32_t loopback : {0, 1}) {
        StreamHandle* stream = audio.open_capture("", loopback);
        const std::string text = audio.error_text();
        if (stream != nullptr || text.rfind("dispositivo padrão: Windows returned an error: ", 0) != 0) {
            printf("ka_open_capture(\"\", %d): %s\n", loopback, stream ? "opened" : text.c_str());
            audio.close(stream);
            ++failures;
        }
    }
    printf(failures ? "FAILED\n" : "PASSED\n");
    return failures ? 1 : 0;
}

// What a library text says, or nothing for a null result.
std::optional<std::string> text_of(char* text) {
    if (text == nullptr) return std::nullopt;
    return audio.take(text);
}

// The host's COM state around ka_devices, ka_apps and ka_recover, each on a
// thread of its own. ka_recover gets a state file whose one entry no session
// can ever take (Windows refuses a volume of 2.5); it counts as listed when
// it dealt with the file: only a listing that succeeded drops that entry and
// so deletes the file.
int apartments(const char* state_path) {
    const auto recover = [state_path]() -> std::optional<std::string> {
        if (FILE* file = fopen(state_path, "wb")) {
            fputs("{\"no such session\":2.5}", file);
            fclose(file);
        }
        audio.recover(state_path);
        if (FILE* left = fopen(state_path, "rb")) {
            fclose(left);
            return std::nullopt;
        }
        return "recovered";
    };
    const std::pair<const char*, std::function<std::optional<std::string>()>> calls[] = {
        {"ka_devices(1)", [] { return text_of(audio.devices(1)); }},
        {"ka_devices(0)", [] { return text_of(audio.devices(0)); }},
        {"ka_apps", [] { return text_of(audio.apps()); }},
        {"ka_recover", recover},
    };
    for (const auto& [name, call] : calls) {
        std::thread([&, name = name, &call = call] {
            const bool listed = call().has_value();
            const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            if (SUCCEEDED(hr)) CoUninitialize();
            printf("fresh %s %s 0x%08lX\n", name, listed ? "listed" : "null", static_cast<unsigned long>(hr));
        }).join();
    }
    std::thread([&] {
        const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        for (const auto& [name, call] : calls) {
            const std::optional<std::string> text = call();
            printf("sta %s %s\n", name, text ? text->c_str() : ("null " + audio.error_text()).c_str());
        }
        APTTYPE type = APTTYPE_CURRENT;
        APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
        const HRESULT hr = CoGetApartmentType(&type, &qualifier);
        printf("sta-after 0x%08lX %s\n", static_cast<unsigned long>(hr),
               SUCCEEDED(hr) && (type == APTTYPE_STA || type == APTTYPE_MAINSTA) ? "sta" : "other");
        if (SUCCEEDED(joined)) CoUninitialize();
    }).join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    audio = load_kelo_audio();
    if (audio.module == nullptr || audio.devices == nullptr || audio.open_capture == nullptr || audio.apps == nullptr ||
        audio.recover == nullptr) {
        printf("kelo_audio.dll or its exports missing\n");
        return 2;
    }
    const std::string command = argc > 1 ? argv[1] : "";
    int result = 2;
    if (command == "list") result = list();
    if (command == "open" && argc == 4) result = open(argv[2], argv[3]);
    if (command == "capture" && argc == 5) result = capture(argv[2], argv[3], argv[4]);
    if (command == "no-server") result = no_server();
    if (command == "apartments" && argc == 3) result = apartments(argv[2]);
    fflush(stdout);
    return result;
}
