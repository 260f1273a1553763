#include "command_line.h"
#include "fixtures/shown_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kelo::launcher {
namespace {

using Arguments = std::vector<std::u16string>;

struct SplitCase {
    const char* what;
    std::u16string line;
    Arguments expected;
};

TEST(SplitCommandLine, FollowsTheWindowsRules) {
    const std::u16string lone_high(1, char16_t{0xD800});
    const std::u16string lone_low(1, char16_t{0xDC00});
    const SplitCase cases[] = {
        {"empty text", u"", {}},
        {"program name only", u"KELO-Zizuzevaz.exe", {}},
        {"program name and blanks only", u"KELO-Zizuzevaz.exe \t ", {}},
        {"the example", uR"(KELO-Zizuzevaz.exe one two "a b" c\"d)", {u"one", u"two", u"a b", u"c\"d"}},
        {"quoted program name with a space", uR"("C:\Program Files\KELO\KELO-Zizuzevaz.exe" a)", {u"a"}},
        {"quotes toggle inside the program name", uR"(C:\a" b"\K.exe x)", {u"x"}},
        {"backslash before a quote in the program name is plain", uR"("C:\KELO\" one)", {u"one"}},
        {"backslash ending the program name is plain", uR"(C:\KELO\ one)", {u"one"}},
        {"empty pair of quotes", uR"(K "")", {u""}},
        {"two empty arguments", uR"(K "" "")", {u"", u""}},
        {"empty argument between words", uR"(K a "" b)", {u"a", u"", u"b"}},
        {"quotes join word parts", uR"(K a""b "c"d)", {u"ab", u"cd"}},
        {"doubled quote inside quotes", uR"(K "a""b")", {u"a\"b"}},
        {"doubled quote keeps quoting on", uR"(K "a""b c")", {u"a\"b c"}},
        {"doubled quote at the end", uR"(K "a"")", {u"a\""}},
        {"three quotes", uR"(K """)", {u"\""}},
        {"four quotes", uR"(K """")", {u"\""}},
        {"quoting left open", uR"(K "a b)", {u"a b"}},
        {"lone quote at the end", uR"(K a ")", {u"a", u""}},
        {"backslashes not before a quote", uR"(K a\\b c\)", {uR"(a\\b)", uR"(c\)"}},
        {"one backslash before a quote", uR"(K a\"b)", {u"a\"b"}},
        {"two backslashes before a quote", uR"(K a\\"b c")", {uR"(a\b c)"}},
        {"three backslashes before a quote", uR"(K a\\\"b)", {uR"(a\"b)"}},
        {"four backslashes before a quote", uR"(K "a\\\\" b)", {uR"(a\\)", u"b"}},
        {"escaped quote inside quotes", uR"(K "a \" b")", {u"a \" b"}},
        {"tab separates, tab inside quotes stays", u"K a\tb \"c\td\"", {u"a", u"b", u"c\td"}},
        {"runs of blanks", u"K  \t a \t\t b  ", {u"a", u"b"}},
        {"line break is no separator", u"K a\nb", {u"a\nb"}},
        {"leading blank gives an empty program name", u" a b", {u"a", u"b"}},
        {"non-ASCII and surrogates pass", u"K ção 日本 \U0001F600 x" + lone_high + u" " + lone_low + u"y",
         {u"ção", u"日本", u"\U0001F600", u"x" + lone_high, lone_low + u"y"}},
    };
    for (const SplitCase& c : cases) {
        const Arguments got = split_command_line(c.line);
        EXPECT_EQ(got, c.expected) << c.what << ": " << shown(c.line) << " gave " << shown(got) << ", expected "
                                   << shown(c.expected);
    }
}

struct BuildCase {
    const char* what;
    std::u16string program;
    Arguments arguments;
    std::u16string expected;
};

TEST(BuildCommandLine, QuotesAndEscapes) {
    const std::u16string p = uR"(C:\Program Files\KELO\runtime\pythonw.exe)";
    const std::u16string qp = u"\"" + p + u"\"";
    const BuildCase cases[] = {
        {"program only, quoted without escaping", p, {}, qp},
        {"program ending in a backslash is not escaped", uR"(C:\x\)", {}, uR"("C:\x\")"},
        {"the example", p, {u"-I", u"-m", u"kelo", u"one", u"two", u"a b", u"c\"d"},
         qp + uR"( -I -m kelo one two "a b" c\"d)"},
        {"empty argument", p, {u""}, qp + uR"( "")"},
        {"tab encloses", p, {u"a\tb"}, qp + u" \"a\tb\""},
        {"lone quote", p, {u"\""}, qp + uR"( \")"},
        {"backslashes before a quote are doubled", p, {uR"(a\"b)", uR"(a\\"b)"}, qp + uR"( a\\\"b a\\\\\"b)"},
        {"other backslashes stay", p, {uR"(a\b\\c)"}, qp + uR"( a\b\\c)"},
        {"trailing backslash of a bare argument stays", p, {uR"(a\)"}, qp + uR"( a\)"},
        {"trailing backslashes of an enclosed argument are doubled", p, {uR"(a b\\)"}, qp + uR"( "a b\\\\")"},
        {"quote inside an enclosed argument", p, {uR"(a "b" c)"}, qp + uR"( "a \"b\" c")"},
        {"non-ASCII passes", p, {u"ação", u"日 本"}, qp + u" ação \"日 本\""},
    };
    for (const BuildCase& c : cases) {
        const std::u16string got = build_command_line(c.program, c.arguments);
        EXPECT_EQ(got, c.expected) << c.what << ": gave " << shown(got) << ", expected " << shown(c.expected);
    }
}

struct FolderCase {
    std::u16string path;
    std::optional<std::u16string> folder;
};

TEST(LauncherFolder, DropsTheLastComponent) {
    const FolderCase cases[] = {
        {uR"(C:\Program Files\KELO\KELO-Zizuzevaz.exe)", uR"(C:\Program Files\KELO)"},
        {uR"(C:\KELO-Zizuzevaz.exe)", uR"(C:\)"},
        {uR"(\\server\share\KELO.exe)", uR"(\\server\share)"},
        {uR"(\\?\C:\KELO.exe)", uR"(\\?\C:\)"},
        {uR"(\KELO.exe)", uR"(\)"},
        {u"KELO-Zizuzevaz.exe", std::nullopt},
        {u"", std::nullopt},
    };
    for (const FolderCase& c : cases) {
        const auto got = launcher_folder(c.path);
        EXPECT_EQ(got, c.folder) << shown(c.path) << " gave " << (got ? shown(*got) : "nothing");
    }
}

TEST(JoinPath, PutsOneBackslashBetween) {
    EXPECT_EQ(join_path(uR"(C:\KELO)", u"runtime"), uR"(C:\KELO\runtime)");
    EXPECT_EQ(join_path(uR"(C:\)", u"runtime"), uR"(C:\runtime)");
    EXPECT_EQ(join_path(u"", u"runtime"), uR"(\runtime)");
}

struct RequestCase {
    const char* what;
    std::u16string path;
    std::u16string own_line;
    std::u16string program;
    std::u16string command_line;
    std::u16string working_folder;
};

TEST(MakeStartRequest, RunsTheRuntimeBesideTheLauncher) {
    const RequestCase cases[] = {
        {"the example", uR"(C:\Apps\KELO\KELO-Zizuzevaz.exe)", uR"(KELO-Zizuzevaz.exe one two "a b" c\"d)",
         uR"(C:\Apps\KELO\runtime\pythonw.exe)",
         uR"("C:\Apps\KELO\runtime\pythonw.exe" -I -m kelo one two "a b" c\"d)", uR"(C:\Apps\KELO)"},
        {"nothing forwarded", uR"(D:\Instalação KELO\outro nome.exe)", uR"("D:\Instalação KELO\outro nome.exe")",
         uR"(D:\Instalação KELO\runtime\pythonw.exe)", uR"("D:\Instalação KELO\runtime\pythonw.exe" -I -m kelo)",
         uR"(D:\Instalação KELO)"},
        {"empty own command line", uR"(C:\K\K.exe)", u"", uR"(C:\K\runtime\pythonw.exe)",
         uR"("C:\K\runtime\pythonw.exe" -I -m kelo)", uR"(C:\K)"},
        {"drive root", uR"(E:\K.exe)", uR"(K.exe "")", uR"(E:\runtime\pythonw.exe)",
         uR"("E:\runtime\pythonw.exe" -I -m kelo "")", uR"(E:\)"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto request = make_start_request(c.path, c.own_line);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->program, c.program) << shown(request->program);
        EXPECT_EQ(request->command_line, c.command_line) << shown(request->command_line);
        EXPECT_EQ(request->working_folder, c.working_folder) << shown(request->working_folder);
    }
    EXPECT_FALSE(make_start_request(u"KELO-Zizuzevaz.exe", u"KELO-Zizuzevaz.exe one").has_value());
}

// Random text weighted towards what the rules treat specially.
class TextGenerator {
public:
    explicit TextGenerator(unsigned seed) : random_(seed) {}

    std::u16string argument() {
        std::u16string text;
        const int length = pick(0, 10);
        for (int i = 0; i < length; ++i) {
            switch (pick(0, 11)) {
                case 0: text += u' '; break;
                case 1: text += u'\t'; break;
                case 2: text += u'"'; break;
                case 3: text.append(pick(1, 5), u'\\'); break;
                case 4: text += u"\\\""; break;
                case 5: text += char16_t(0xD800 + pick(0, 0x7FF)); break;  // lone or paired surrogates
                case 6: text += u"ção"; break;
                case 7: text += u"\U0001F600日"; break;
                case 8: text += u'\n'; break;
                default: text += char16_t(u'a' + pick(0, 25)); break;
            }
        }
        return text;
    }

    Arguments arguments() {
        Arguments list(pick(0, 8));
        for (auto& argument : list) argument = argument_or_empty();
        return list;
    }

    // A program path: Windows paths never hold a quotation mark.
    std::u16string program() {
        std::u16string path = u"C:\\";
        for (int i = pick(0, 12); i > 0; --i) {
            const int k = pick(0, 5);
            path += k == 0 ? u' ' : k == 1 ? u'\\' : k == 2 ? u'ã' : char16_t(u'a' + pick(0, 25));
        }
        return path;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

private:
    std::u16string argument_or_empty() { return pick(0, 6) == 0 ? std::u16string() : argument(); }
    std::mt19937 random_;
};

constexpr int kRounds = 20000;

TEST(CommandLineProperty, SplittingTheBuiltLineGivesBackTheArguments) {
    TextGenerator generate(20261230);
    for (int round = 0; round < kRounds; ++round) {
        const std::u16string program = generate.program();
        const Arguments arguments = generate.arguments();
        const std::u16string line = build_command_line(program, arguments);
        const Arguments back = split_command_line(line);
        ASSERT_EQ(back, arguments) << "round " << round << ": " << shown(arguments) << " built as " << shown(line)
                                   << " split as " << shown(back);
    }
}

// One argument quoted by the documented rules of CommandLineToArgvW, written
// out plainly and always in quotes: backslashes are literal unless they come
// before a quotation mark, where 2n + 1 of them give n and a literal mark, and
// before the closing mark they are doubled.
std::u16string reference_quoted(const std::u16string& argument) {
    std::u16string quoted = u"\"";
    size_t backslashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            quoted.append(2 * backslashes + 1, u'\\');
        } else {
            quoted.append(backslashes, u'\\');
        }
        quoted += c;
        backslashes = 0;
    }
    quoted.append(2 * backslashes, u'\\');
    return quoted + u'"';
}

TEST(CommandLineProperty, TheChildGetsWhatTheLauncherWasGiven) {
    // A launcher line written from known arguments, by rules of the test's
    // own, with any run of blanks between them: the child receives exactly
    // those arguments after -I -m kelo.
    TextGenerator generate(7);
    for (int round = 0; round < kRounds; ++round) {
        const Arguments given = generate.arguments();
        std::u16string own_line = u"\"" + generate.program() + u"\"";
        for (const std::u16string& argument : given) {
            for (int i = generate.pick(1, 3); i > 0; --i) own_line += generate.pick(0, 1) ? u' ' : u'\t';
            own_line += reference_quoted(argument);
        }
        if (generate.pick(0, 1)) own_line += u' ';
        Arguments expected{u"-I", u"-m", u"kelo"};
        expected.insert(expected.end(), given.begin(), given.end());
        const auto request = make_start_request(uR"(C:\Instalação KELO\KELO-Zizuzevaz.exe)", own_line);
        ASSERT_TRUE(request.has_value());
        const Arguments received = split_command_line(request->command_line);
        ASSERT_EQ(received, expected) << "round " << round << ": " << shown(own_line) << " became "
                                      << shown(request->command_line);
    }
}

// Behaves as GetModuleFileNameW does for a path of the given length: a cut
// text fills the buffer up to a final NUL and the call returns its capacity.
struct FakeModulePath {
    std::u16string path;
    int calls = 0;
    std::uint32_t operator()(char16_t* buffer, std::uint32_t capacity) {
        ++calls;
        if (path.empty()) return 0;
        const std::size_t copied = path.size() < capacity ? path.size() : capacity - 1;
        path.copy(buffer, copied);
        buffer[copied] = u'\0';
        return path.size() < capacity ? static_cast<std::uint32_t>(path.size()) : capacity;
    }
};

TEST(ReadGrowing, GrowsUntilTheWholePathFits) {
    struct Case {
        std::size_t length;
        int calls;  // starting at 260 units, doubling
    };
    const Case cases[] = {{1, 1}, {259, 1}, {260, 2}, {261, 2}, {519, 2}, {520, 3}, {1000, 3}, {32767, 8}};
    for (const Case& c : cases) {
        std::u16string path = u"C:\\";
        while (path.size() < c.length) path += char16_t(u'a' + path.size() % 26);
        path.resize(c.length);
        FakeModulePath fake{path};
        const auto got = read_growing(std::ref(fake));
        ASSERT_TRUE(got.has_value()) << "length " << c.length;
        EXPECT_EQ(*got, path) << "length " << c.length;
        EXPECT_EQ(fake.calls, c.calls) << "length " << c.length;
    }
}

TEST(ReadGrowing, GivesNothingOnFailureOrEndlessTruncation) {
    FakeModulePath failing{u""};
    EXPECT_FALSE(read_growing(std::ref(failing)).has_value());
    EXPECT_EQ(failing.calls, 1);
    FakeModulePath too_long{std::u16string(40000, u'x')};
    EXPECT_FALSE(read_growing(std::ref(too_long)).has_value());
    EXPECT_EQ(too_long.calls, 8);  // 260 ... 32768, then no further growth
}

TEST(Utf16FromUtf8, ConvertsTheDialogTextsAndRefusesBrokenInput) {
    EXPECT_EQ(utf16_from_utf8(kErrorText),
              u"Não foi possível abrir o KELO Zizuzevaz. Execute o instalador novamente para reparar os arquivos.");
    EXPECT_EQ(utf16_from_utf8(kErrorCaption), u"KELO Zizuzevaz");
    EXPECT_EQ(utf16_from_utf8("\xF0\x9F\x98\x80"), u"\U0001F600");
    EXPECT_EQ(utf16_from_utf8(""), u"");
    const char* broken[] = {"\x80", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xE3\x81", "\xF4\x90\x80\x80",
                            "\xFF", "a\xC3(" };
    for (const char* text : broken) EXPECT_FALSE(utf16_from_utf8(text).has_value()) << shown(std::u16string(text, text + std::char_traits<char>::length(text)));
}

}  // namespace
}  // namespace kelo::launcher
