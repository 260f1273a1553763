#pragma once
// Readable tables of the JSON texts of ka_devices and ka_apps.
#include "errors/result.h"
#include <string>
#include <string_view>

// One line per endpoint, the default one marked with "*".
Result<std::string> devices_table(std::string_view json);

// One line per application, then one indented line per session.
Result<std::string> apps_table(std::string_view json);
