// The launcher's command line: building and splitting are inverse for any
// arguments (NUL separates them in the input), and splitting any text, then
// building and splitting again, gives the same arguments.
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_check.h"

using kelo::launcher::build_command_line;
using kelo::launcher::split_command_line;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);

    std::vector<std::u16string> arguments;
    if (!units.empty()) {
        size_t start = 0;
        for (size_t end; (end = units.find(u'\0', start)) != std::u16string::npos; start = end + 1) {
            arguments.push_back(units.substr(start, end - start));
        }
        arguments.push_back(units.substr(start));
    }
    for (const std::u16string program : {u"C:\\KELO\\runtime\\pythonw.exe", u"C:\\Program Files\\KELO Zizuzevaz\\runtime\\pythonw.exe"}) {
        const std::u16string built = build_command_line(program, arguments);
        FUZZ_CHECK(built.find(u'\0') == std::u16string::npos);
        FUZZ_CHECK(split_command_line(built) == arguments);
    }

    // Any text as the launcher's own command line (up to the first NUL).
    const std::u16string own = units.substr(0, units.find(u'\0'));
    const std::vector<std::u16string> split = split_command_line(own);
    for (const std::u16string& argument : split) FUZZ_CHECK(argument.find(u'\0') == std::u16string::npos);
    FUZZ_CHECK(split_command_line(build_command_line(u"C:\\KELO\\runtime\\pythonw.exe", split)) == split);
    return 0;
}
