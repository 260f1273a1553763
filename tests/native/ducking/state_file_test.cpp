#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <atomic>

#include "ducking/state_file.h"
#include "ducking/state_file_claims.h"

namespace {

using namespace std::string_literals;

uint32_t bits_of(float value) {
    return std::bit_cast<uint32_t>(value);
}

float from_bits(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

// Maps compared bit for bit, so that -0.0 and 0.0 differ.
std::string describe(const SavedVolumes& volumes) {
    std::string out;
    for (const auto& [name, value] : volumes) {
        char bits[16];
        std::snprintf(bits, sizeof bits, "%08x", static_cast<unsigned>(bits_of(value)));
        out += "[" + name + "]=" + bits + " ";
    }
    return out;
}

bool same_map(const SavedVolumes& a, const SavedVolumes& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a) {
        const auto found = b.find(name);
        if (found == b.end() || bits_of(found->second) != bits_of(value)) return false;
    }
    return true;
}

struct Accepted {
    std::string text;
    SavedVolumes expected;
};

TEST(StateFileReader, AcceptsTheStandardForms) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Accepted> cases = {
        {"{}", {}},
        {" \t\n\r{ \t\n\r} \t\n\r", {}},
        {"{\"a\":1}", {{"a", 1.0f}}},
        {"{\"a\":0.5,\"b\":0.25}", {{"a", 0.5f}, {"b", 0.25f}}},
        {"{ \"a\" :\t0.5 ,\n\"b\"\r:0 }", {{"a", 0.5f}, {"b", 0.0f}}},
        {"{\"\":0.75}", {{"", 0.75f}}},
        // Duplicate names keep the last value.
        {"{\"a\":0.1,\"b\":0.2,\"a\":0.3}", {{"a", 0.3f}, {"b", 0.2f}}},
        // Every escape, four-digit escapes in both cases and a surrogate pair.
        {R"({"\"\\\/\b\f\n\r\t\u0041\u00e9\u00E9\u20ac\ud83d\ude00\uD83D\uDE00\u0000":0.5})",
         {{"\"\\/\b\f\n\r\tA\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF0\x9F\x98\x80\0"s, 0.5f}}},
        // Raw non-ASCII and DEL are copied as they are.
        {"{\"caf\xC3\xA9\x7F/\xF0\x9F\x8E\xB5\":1.0}", {{"caf\xC3\xA9\x7F/\xF0\x9F\x8E\xB5", 1.0f}}},
        // Numbers in every form, to the nearest float.
        {"{\"a\":-0}", {{"a", -0.0f}}},
        {"{\"a\":-0.0}", {{"a", -0.0f}}},
        {"{\"a\":0.1}", {{"a", 0.1f}}},
        {"{\"a\":-2.5}", {{"a", -2.5f}}},
        {"{\"a\":1E2,\"b\":1e+2,\"c\":1e-2,\"d\":0.5e1,\"e\":25E-1}",
         {{"a", 100.0f}, {"b", 100.0f}, {"c", 0.01f}, {"d", 5.0f}, {"e", 2.5f}}},
        {"{\"a\":16777217,\"b\":16777219}", {{"a", 16777216.0f}, {"b", 16777220.0f}}},
        {"{\"a\":3.4028235e38}", {{"a", std::numeric_limits<float>::max()}}},
        {"{\"a\":1e39,\"b\":-1e39}", {{"a", inf}, {"b", -inf}}},
        {"{\"a\":340282356779733661637539395458142568448}", {{"a", inf}}},
        {"{\"a\":1e999999999999999999999,\"b\":-1e999999999999999999999}", {{"a", inf}, {"b", -inf}}},
        {"{\"a\":0.0000000000000000000000000000000000000000000000000000001e100}", {{"a", inf}}},
        {"{\"a\":1e-50,\"b\":-1e-50,\"c\":1e-99999999999999999999}", {{"a", 0.0f}, {"b", -0.0f}, {"c", 0.0f}}},
        {"{\"a\":100000000000000000000000000000000000000000000000000000e-100}", {{"a", 0.0f}}},
        {"{\"a\":0e999999999999,\"b\":1e-45,\"c\":1e-40}",
         {{"a", 0.0f}, {"b", from_bits(1)}, {"c", 1e-40f}}},
        // Above the midpoint of 1 and the next float by less than a double
        // resolves: read directly, not through a double.
        {"{\"a\":1.000000059604644775390625000000000000000000001}", {{"a", from_bits(0x3F800001)}}},
        {"{\"a\":1.000000059604644775390625}", {{"a", 1.0f}}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_state_file(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_TRUE(same_map(*parsed, c.expected)) << c.text << " gave " << describe(*parsed);
    }
}

TEST(StateFileReader, RejectsEverythingElse) {
    const std::vector<std::string> cases = {
        // Not an object, or not one whole object.
        "", " ", "[]", "1", "\"a\"", "null", "true", "{", "}", "{}}", "{}x", "{} {}", "{}\0"s, "{}{}",
        "\xEF\xBB\xBF{}", "\xEF\xBB\xBF{\"a\":1}",
        // Whitespace JSON does not know.
        "{\f}", "{\v}", "\xC2\xA0{}", "{}\f",
        // Broken members.
        "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,", "{\"a\":1,}", "{,}", "{,\"a\":1}", "{\"a\":1,,\"b\":1}",
        "{\"a\" 1}", "{\"a\",1}", "{\"a\"::1}", "{a:1}", "{'a':1}", "{\"a\":1 \"b\":2}", "{1:1}",
        // Values other than numbers, also after good members.
        "{\"a\":null}", "{\"a\":\"x\"}", "{\"a\":true}", "{\"a\":false}", "{\"a\":[]}", "{\"a\":[1]}",
        "{\"a\":{}}", "{\"a\":{\"b\":1}}", "{\"b\":0.5,\"a\":null}", "{\"a\":[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]}",
        // Numbers outside the grammar.
        "{\"a\":01}", "{\"a\":00}", "{\"a\":-01}", "{\"a\":+1}", "{\"a\":.5}", "{\"a\":1.}", "{\"a\":-}",
        "{\"a\":1e}", "{\"a\":1e+}", "{\"a\":1E-}", "{\"a\":--1}", "{\"a\":0x10}", "{\"a\":1.e5}",
        "{\"a\":1ee5}", "{\"a\":NaN}", "{\"a\":Infinity}", "{\"a\":-Infinity}", "{\"a\":1.5.5}", "{\"a\":- 1}",
        "{\"a\":1_000}", "{\"a\":\xD9\xA3}",
        // Strings: raw controls, bad escapes, unpaired surrogates, no end.
        "{\"\x01\":1}", "{\"\t\":1}", "{\"\n\":1}", "{\"\x1F\":1}", "{\"\0\":1}"s, "{\"\\x\":1}", "{\"\\U0041\":1}",
        "{\"\\u00g1\":1}", "{\"\\u12\":1}", "{\"\\u\":1}", "{\"\\\":1}", "{\"\\'\":1}", "{\"\\ud800\":1}",
        "{\"\\ud800\\u0041\":1}", "{\"\\ud800a\":1}", "{\"\\ud800\\ud800\":1}", "{\"\\udc00\":1}",
        "{\"\\udc00\\ud800\":1}", "{\"\\uDBFF\":1}", "{\"a\\ud83d\\ude0\":1}", "{\"abc:1}", "{\"abc",
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_state_file(text).has_value()) << "accepted: " << text;
    }
}

TEST(StateFileWriter, WritesTheCompactForm) {
    struct Case {
        SavedVolumes volumes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "{}"},
        {{{"a", 0.5f}}, "{\"a\":0.5}"},
        {{{"", 1.0f}}, "{\"\":1.0}"},
        {{{"{0.0.0.00000000}.{5e0c}|#%b{3}", 0.123f}}, "{\"{0.0.0.00000000}.{5e0c}|#%b{3}\":0.123}"},
        {{{"\x01\"\\/\xC3\xA9\b\t\n\f\r\x1F\x7F", 0.0f}}, "{\"\\u0001\\\"\\\\/\xC3\xA9\\b\\t\\n\\f\\r\\u001f\x7F\":0.0}"},
        {{{"q", 1e-7f}}, "{\"q\":1e-7}"},
        {{{"q", 0.000001f}}, "{\"q\":0.000001}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_file_text(c.volumes), c.expected);
    }
    // Two members: in the map's order, whichever that is.
    const std::string two = state_file_text({{"a", 0.5f}, {"b", 1.0f}});
    EXPECT_TRUE(two == "{\"a\":0.5,\"b\":1.0}" || two == "{\"b\":1.0,\"a\":0.5}") << two;
}

// Names drawn from the troublesome characters, values from every kind of
// float in 0..1 and a few beyond.
TEST(StateFileWriter, RoundTripsGeneratedMaps) {
    std::mt19937 rng(20261230);
    const std::vector<std::string> pieces = [] {
        std::vector<std::string> all;
        for (int c = 0; c < 0x20; ++c) all.emplace_back(1, static_cast<char>(c));
        for (const char* p : {"\"", "\\", "/", "a", "Z", "{", "}", ":", ",", "\x7F", "\xC3\xA9", "\xE2\x82\xAC",
                              "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xEF\xBB\xBF", "|", "#", "%b", "\\u0041"}) {
            all.emplace_back(p);
        }
        return all;
    }();
    const std::vector<float> notable = {0.0f, -0.0f, 1.0f, from_bits(1), from_bits(0x007FFFFF), from_bits(0x00800000),
                                         std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                         2.5f, -1.0f, 1e-7f, 0.000001f, 0.1f, 0.3f, 1e12f, 1e13f, -0.2f};
    for (int round = 0; round < 2000; ++round) {
        SavedVolumes volumes;
        const int members = static_cast<int>(rng() % 8);
        for (int m = 0; m < members; ++m) {
            std::string name;
            const int length = static_cast<int>(rng() % 12);
            for (int k = 0; k < length; ++k) name += pieces[rng() % pieces.size()];
            float value;
            switch (rng() % 4) {
                case 0: value = notable[rng() % notable.size()]; break;
                case 1: value = from_bits(static_cast<uint32_t>(rng() % 0x3F800001u)); break;
                case 2: value = static_cast<float>(rng() % 1001) / 1000.0f; break;
                default: {
                    do {
                        value = from_bits(static_cast<uint32_t>(rng()));
                    } while (!std::isfinite(value));
                }
            }
            volumes[name] = value;
        }
        const std::string text = state_file_text(volumes);
        const auto parsed = parse_state_file(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_TRUE(same_map(*parsed, volumes)) << text << " gave " << describe(*parsed);
        // No whitespace anywhere: the names hold no space and their
        // controls are escaped.
        EXPECT_EQ(text.front(), '{');
        EXPECT_EQ(text.back(), '}');
        EXPECT_EQ(text.find_first_of(" \t\n\r"), std::string::npos) << text;
    }
}

TEST(StateFileEntries, SessionIdentifiersAndTheirLeftLevelsBesideTheInstances) {
    SavedSessions saved;
    saved.by_instance = {{"a1", 0.8f}, {"a2", 0.8f}, {"b1", 0.6f}, {"", 0.3f}, {"shared", 0.25f}};
    saved.by_session = {{"A", {0.8f, 1, 0.25f}}, {"B", {0.6f, 2, 0.6f}}, {"shared", {0.9f, 1, 0.25f}}};
    // A name used as both keeps its instance entry, and gets no left level.
    const SavedVolumes entries = state_file_entries(saved);
    const std::string left_a = left_level_name("A"), left_b = left_level_name("B");
    EXPECT_TRUE(same_map(entries, {{"a1", 0.8f}, {"a2", 0.8f}, {"b1", 0.6f}, {"", 0.3f}, {"shared", 0.25f},
                                   {"A", 0.8f}, {left_a, 0.25f}, {"B", 0.6f}, {left_b, 0.6f}}))
        << describe(entries);
    // A printable name that no Windows identifier ('{' first) can take, so
    // that a reader cutting names at NUL, or a person, sees what it is.
    EXPECT_NE(left_a.front(), '{');
    EXPECT_EQ(left_a.find('\0'), std::string::npos);
    EXPECT_NE(left_a.find("A"), std::string::npos);
    EXPECT_NE(left_a, left_b);
    // Written and read back as one flat object.
    const std::string text = state_file_text(entries);
    EXPECT_EQ(text.find("\\u0000"), std::string::npos) << text;
    const auto read = parse_state_file(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(same_map(*read, entries)) << describe(*read);
    EXPECT_TRUE(state_file_entries(SavedSessions{}).empty());

    // What the file owes, read back: the session identifiers as an earlier
    // run's (pass 0), with their left levels; the rest by instance.
    const SavedSessions owed = saved_sessions_from_file(*read);
    EXPECT_EQ(owed.by_instance, (SavedVolumes{{"a1", 0.8f}, {"a2", 0.8f}, {"b1", 0.6f}, {"", 0.3f}, {"shared", 0.25f}}));
    ASSERT_EQ(owed.by_session.size(), 2u);
    EXPECT_EQ(owed.by_session.at("A").volume, 0.8f);
    EXPECT_EQ(owed.by_session.at("A").left, 0.25f);
    EXPECT_EQ(owed.by_session.at("A").pass, 0u);
    EXPECT_EQ(owed.by_session.at("B").left, 0.6f);
}

TEST(StateFileEntries, TheNulFormOfALeftLevelIsStillRead) {
    const std::string nul(1, '\0');
    const auto read = parse_state_file("{\"A\":0.8,\"A\\u0000\":0.25,\"a1\":0.7}");
    ASSERT_TRUE(read.has_value());
    const SavedSessions owed = saved_sessions_from_file(*read);
    EXPECT_EQ(owed.by_instance, (SavedVolumes{{"a1", 0.7f}}));
    ASSERT_EQ(owed.by_session.size(), 1u);
    EXPECT_EQ(owed.by_session.at("A").volume, 0.8f);
    EXPECT_EQ(owed.by_session.at("A").left, 0.25f);
    // Its names, the NUL form too, stand for what it owes.
    EXPECT_TRUE(state_file_names(owed).contains("A" + nul));
    EXPECT_TRUE(state_file_names(owed).contains(left_level_name("A")));
}

// One writer's read-modify-write keeps every member that is not its own.
TEST(StateFileMerge, AWriteKeepsTheOthersMembersAndDropsOnlyWhatItReleased) {
    const SavedVolumes file = {{"theirs", 0.5f}, {"mine", 0.8f}, {"given back", 0.6f}, {"shared", 0.4f}};
    const SavedVolumes entries = {{"mine", 0.8f}, {"new", 0.7f}, {"shared", 0.3f}};
    const SavedVolumes merged = merged_state_file(file, entries, {"given back", "shared", "never there"});
    EXPECT_TRUE(same_map(merged, {{"theirs", 0.5f}, {"mine", 0.8f}, {"new", 0.7f}, {"shared", 0.3f}})) << describe(merged);
    EXPECT_TRUE(holds_all(merged, entries));
    EXPECT_FALSE(holds_all(file, entries));
    EXPECT_TRUE(holds_all(file, {}));
}

// The lock itself is the file system's; the claims of this process's
// workers meet across spellings that differ in ASCII case.
TEST(StateFileMerge, OneClaimKeyForSpellingsThatDifferInCaseAndALockFileBeside) {
    EXPECT_TRUE(same_state_file_key("C:\\Users\\Ana\\state.json", "c:\\users\\ANA\\STATE.JSON"));
    EXPECT_FALSE(same_state_file_key("C:\\Users\\Ana\\state.json", "C:\\Users\\Ana\\state2.json"));
    EXPECT_FALSE(same_state_file_key("C:\\Users\\Jo\xC3\xA3o\\s", "C:\\Users\\JO\xC3\x83O\\s"));
    EXPECT_TRUE(same_state_file_key("\\\\?\\C:\\Users\\Ana\\state.json", "c:\\users\\ana\\state.json"));
    EXPECT_TRUE(same_state_file_key("\\\\?\\UNC\\pc\\share\\s.json", "\\\\PC\\share\\s.json"));
    EXPECT_FALSE(same_state_file_key("\\\\?\\C:\\s.json", "\\\\C:\\s.json"));
    EXPECT_EQ(state_file_lock_path("C:\\Users\\Ana\\state.json"), "C:\\Users\\Ana\\state.json.lock");
    StateFileClaim lower("c:\\users\\ana\\state.json");
    lower.set({"a"});
    EXPECT_EQ(claimed_state_file_names("C:\\Users\\Ana\\STATE.json"), (std::unordered_set<std::string>{"a"}));
}

TEST(StateFileEntries, FilesOfEarlierFormsReadAsInstanceEntries) {
    const std::string nul(1, '\0');
    // Before left levels, session identifiers stood bare beside the
    // instances; a left level whose name is missing is dropped, in either form.
    const SavedSessions owed =
        saved_sessions_from_file({{"a1", 0.8f}, {"A", 0.8f}, {"gone" + nul, 0.25f}, {left_level_name("lost"), 0.25f}});
    EXPECT_EQ(owed.by_instance, (SavedVolumes{{"a1", 0.8f}, {"A", 0.8f}}));
    EXPECT_TRUE(owed.by_session.empty());
    EXPECT_TRUE(saved_sessions_from_file({}).empty());
}

TEST(StateFilePaths, FoldersToCreate) {
    struct Case {
        std::string path;
        std::vector<std::string> folders;
    };
    const std::vector<Case> cases = {
        {"state.json", {}},
        {"", {}},
        {"C:state.json", {}},
        {"C:\\state.json", {}},
        {"\\state.json", {}},
        {"a\\state.json", {"a"}},
        {"C:\\Users\\x\\AppData\\kelo\\state.json", {"C:\\Users", "C:\\Users\\x", "C:\\Users\\x\\AppData", "C:\\Users\\x\\AppData\\kelo"}},
        {"C:/a/b/s.json", {"C:/a", "C:/a/b"}},
        {"C:\\a/b\\s.json", {"C:\\a", "C:\\a/b"}},
        {"a\\\\b\\s.json", {"a", "a\\\\b"}},
        {"/tmp/x/s.json", {"/tmp", "/tmp/x"}},
        {"\\\\server\\share\\s.json", {"\\\\server", "\\\\server\\share"}},
        {"d\xC3\xA9j\xC3\xA0\\s.json", {"d\xC3\xA9j\xC3\xA0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_file_folders(c.path), c.folders) << c.path;
    }
}

TEST(StateFilePaths, TemporaryFileLiesInTheSameFolder) {
    for (const std::string path : {"state.json", "C:\\a\\b\\state.json", "C:/a/state", "x\\.json"}) {
        const std::string temporary = state_file_temporary_path(path);
        EXPECT_NE(temporary, path);
        EXPECT_EQ(state_file_folders(temporary), state_file_folders(path)) << path;
        EXPECT_EQ(temporary.rfind(path, 0), 0u) << "the name changes only at its end: " << temporary;
    }
}

// The running workers' claims, by file: each sees the others' and not its
// own; a claim ends with its worker.
TEST(StateFileClaims, EachWorkerSeesTheOthersClaimsAtItsFile) {
    using Names = std::unordered_set<std::string>;
    StateFileClaim first("file 1");
    StateFileClaim second("file 1");
    StateFileClaim elsewhere("file 2");
    first.set({"a", "b"});
    second.set({"b", "c"});
    elsewhere.set({"x"});
    EXPECT_EQ(claimed_state_file_names("file 1"), (Names{"a", "b", "c"}));
    EXPECT_EQ(claimed_state_file_names("file 1", &first), (Names{"b", "c"}));
    EXPECT_EQ(claimed_state_file_names("file 2", &elsewhere), Names{});
    {
        StateFileClaim passing("file 1");
        passing.set({"d"});
        EXPECT_TRUE(claimed_state_file_names("file 1").contains("d"));
    }
    EXPECT_FALSE(claimed_state_file_names("file 1").contains("d"));
    second.set({});
    EXPECT_EQ(claimed_state_file_names("file 1", &first), Names{});
}

// A worker's passes change its claim while ka_recover on another thread reads
// the claims: every read sees one whole claim (under TSan: without a race).
TEST(StateFileClaims, ClaimsChangeWhileOthersReadThem) {
    StateFileClaim reader_side("shared");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        StateFileClaim claim("shared");
        for (int i = 0; i < 2000; ++i) claim.set({"n" + std::to_string(i % 7)});
        done = true;
    });
    size_t most = 0;
    while (!done) most = std::max(most, claimed_state_file_names("shared", &reader_side).size());
    writer.join();
    EXPECT_LE(most, 1u);
    EXPECT_TRUE(claimed_state_file_names("shared").empty());
}

}  // namespace
