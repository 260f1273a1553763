#pragma once
// The endpoint list of ka_devices as compact JSON, free of Windows headers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DeviceInfo {
    std::string id;
    std::string name;
    bool is_default = false;
};

// Any nonzero value of ka_devices' argument lists outputs.
inline bool lists_outputs(int32_t outputs) {
    return outputs != 0;
}

// Byte-for-byte equality with the default id; no default id marks nothing.
bool is_default_endpoint(const std::string& id, const std::optional<std::string>& default_id);

// [{"id":...,"name":...,"default":true|false},...] in the given order; "[]" when empty.
std::string device_list_json(const std::vector<DeviceInfo>& devices);
