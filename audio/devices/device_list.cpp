/*
 * Writes a device list as a JSON array, in the order given, and tells whether an id is the default
 * endpoint's. An empty list gives [].
 */
#include "devices/device_list.h"

#include "text/json_text.h"

// Without a default id no endpoint counts as the default, not even one whose id is empty.
bool is_default_endpoint(const std::string& id, const std::optional<std::string>& default_id) {
    return default_id.has_value() && id == *default_id;
}

std::string device_list_json(const std::vector<DeviceInfo>& devices) {
    std::string json = "[";
    for (size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) json += ',';
        json += "{\"id\":";
        append_json_string(json, devices[i].id);
        json += ",\"name\":";
        append_json_string(json, devices[i].name);
        json += ",\"default\":";
        json += devices[i].is_default ? "true" : "false";
        json += '}';
    }
    json += ']';
    return json;
}
