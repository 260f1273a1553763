// The volume state file: any text the reader accepts, written again and
// re-read, gives the same map (values bit for bit); and any map of finite
// volumes the writer produces is read back as itself.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "ducking/state_file.h"
#include "text/utf8.h"

namespace {

bool same_map(const SavedVolumes& a, const SavedVolumes& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, volume] : a) {
        const auto found = b.find(name);
        if (found == b.end() || std::memcmp(&found->second, &volume, sizeof volume) != 0) return false;
    }
    return true;
}

bool all_finite(const SavedVolumes& volumes) {
    for (const auto& entry : volumes) {
        if (!std::isfinite(entry.second)) return false;
    }
    return true;
}

// A map from the bytes: entries of [name length][name][4 value bytes].
SavedVolumes map_from(const uint8_t* data, size_t size) {
    SavedVolumes volumes;
    size_t i = 0;
    while (i < size) {
        const size_t length = std::min<size_t>(data[i], size - i - 1);
        ++i;
        std::string name = sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data + i), length));
        i += length;
        float value = 0.5f;
        if (size - i >= 4) {
            std::memcpy(&value, data + i, 4);
            i += 4;
        }
        if (!std::isfinite(value)) value = 1.0f;
        volumes[std::move(name)] = value;
    }
    return volumes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const std::optional<SavedVolumes> read = parse_state_file(text)) {
        const std::string written = state_file_text(*read);
        const std::optional<SavedVolumes> again = parse_state_file(written);
        if (all_finite(*read)) {
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(same_map(*read, *again));
            if (read->size() <= 1) FUZZ_CHECK(state_file_text(*again) == written);
        } else {
            // Beyond the float range a value reads as infinite, which is written as null.
            FUZZ_CHECK(!again.has_value());
        }
    }

    const SavedVolumes volumes = map_from(data, size);
    const std::string written = state_file_text(volumes);
    FUZZ_CHECK(is_valid_utf8(written));
    const std::optional<SavedVolumes> read = parse_state_file(written);
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK(same_map(volumes, *read));
    return 0;
}
