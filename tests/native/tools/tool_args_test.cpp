/*
 * Runs parse_arguments over good and bad command lines and checks the ToolCommand or the error
 * text it returns, then checks the usage texts. The cases are tables: a good line carries a
 * function that looks at the fields it should have set, a bad one a piece of the expected reason.
 * Limits are tested from both sides, one value accepted in the first table and its neighbour
 * refused in the second. Nothing here runs a command, so the paths and endpoint ids need not
 * exist.
 */
#include <gtest/gtest.h>

#include "tool_args.h"

namespace {

// Cuts at blanks only and knows no quoting. Several blanks in a row count as one, so an empty
// argument, or one with a blank inside, cannot be written this way; a test that needs one must
// list its arguments itself.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no blank after it to end it, so it is added here; after a trailing blank
    // there is nothing left to add.
    if (!word.empty()) words.push_back(word);
    return words;
}

TEST(ToolArgs, AcceptsEveryCommand) {
    struct Case {
        std::string line;
        CommandKind kind;
        // A plain function pointer, so the lambdas in the table can capture nothing and see only
        // the parsed command.
        void (*check)(const ToolCommand&);
    };
    // 3600 seconds is the longest length allowed and is accepted here; 3600.5 is refused in the
    // next test. The file name may stand before the options, as in "record out.wav --app 4242
    // --seconds 1", or after them.
    const Case cases[] = {
        {"devices", CommandKind::Devices, [](const ToolCommand& c) { EXPECT_FALSE(c.inputs); EXPECT_FALSE(c.table); }},
        {"devices --inputs --table", CommandKind::Devices, [](const ToolCommand& c) { EXPECT_TRUE(c.inputs); EXPECT_TRUE(c.table); }},
        {"apps --table", CommandKind::Apps, [](const ToolCommand& c) { EXPECT_TRUE(c.table); }},
        {"record --device {0.0.1.00000000}.{ab} --seconds 2.5 out.wav", CommandKind::Record,
         [](const ToolCommand& c) {
             EXPECT_EQ(c.source, RecordSource::Device);
             // The id's braces and dots must come through unchanged.
             EXPECT_EQ(c.device_id, "{0.0.1.00000000}.{ab}");
             EXPECT_DOUBLE_EQ(c.seconds, 2.5);
             EXPECT_EQ(c.path, "out.wav");
         }},
        {"record out.wav --app 4242 --seconds 1", CommandKind::Record,
         [](const ToolCommand& c) { EXPECT_EQ(c.source, RecordSource::App); EXPECT_EQ(c.pid, 4242u); EXPECT_EQ(c.path, "out.wav"); }},
        {"record --default-input --seconds 3600 a.wav", CommandKind::Record,
         [](const ToolCommand& c) { EXPECT_EQ(c.source, RecordSource::DefaultInput); EXPECT_DOUBLE_EQ(c.seconds, 3600); }},
        {"record --loopback --seconds 0.01 a.wav", CommandKind::Record,
         [](const ToolCommand& c) { EXPECT_EQ(c.source, RecordSource::Loopback); }},
        {"play in.wav", CommandKind::Play, [](const ToolCommand& c) { EXPECT_EQ(c.path, "in.wav"); EXPECT_EQ(c.device_id, ""); }},
        {"play --device X in.wav", CommandKind::Play, [](const ToolCommand& c) { EXPECT_EQ(c.device_id, "X"); }},
        {"tone --hz 440 --seconds 2", CommandKind::Tone,
         [](const ToolCommand& c) {
             EXPECT_DOUBLE_EQ(c.hz, 440);
             // Without --to-hz the end frequency equals the start, so a steady tone is a sweep
             // from 440 to 440 and needs no flag of its own.
             EXPECT_DOUBLE_EQ(c.to_hz, 440);
             // The level used when --dbfs is not given.
             EXPECT_DOUBLE_EQ(c.dbfs, -6);
         }},
        {"tone --hz 200 --to-hz 4000 --seconds 2 --dbfs -12 --device X", CommandKind::Tone,
         [](const ToolCommand& c) {
             EXPECT_DOUBLE_EQ(c.to_hz, 4000);
             // "-12" starts with a dash but follows --dbfs, so it is taken as that option's value
             // and not as an unknown option.
             EXPECT_DOUBLE_EQ(c.dbfs, -12);
             EXPECT_EQ(c.device_id, "X");
         }},
        {"duck 77 --level 0.2 --seconds 5 --state C:\\s.json", CommandKind::Duck,
         [](const ToolCommand& c) {
             EXPECT_EQ(c.pid, 77u);
             // The level is compared as a float: 0.2 has no exact binary form, and the float
             // nearest to it differs from the double.
             EXPECT_FLOAT_EQ(c.level, 0.2f);
             EXPECT_EQ(c.path, "C:\\s.json");
         }},
        {"recover C:\\s.json", CommandKind::Recover, [](const ToolCommand& c) { EXPECT_EQ(c.path, "C:\\s.json"); }},
        {"--help", CommandKind::Help, [](const ToolCommand&) {}},
        {"check", CommandKind::Check,
         [](const ToolCommand& c) {
             EXPECT_FALSE(c.strict || c.json || c.interactive);
             // An empty string stands for an option that was not given. That works because an
             // empty --output or --report is refused when it is given, as the next test checks.
             EXPECT_EQ(c.device_id, "");
             EXPECT_EQ(c.keep_dir, "");
             EXPECT_EQ(c.report_dir, "");
         }},
        {"check --strict --json --interactive --output X --keep C:\\wavs", CommandKind::Check,
         [](const ToolCommand& c) {
             EXPECT_TRUE(c.strict && c.json && c.interactive);
             EXPECT_EQ(c.device_id, "X");
             EXPECT_EQ(c.keep_dir, "C:\\wavs");
         }},
        {"check --report C:\\report", CommandKind::Check,
         [](const ToolCommand& c) {
             EXPECT_EQ(c.report_dir, "C:\\report");
             // --report does not set the --keep folder as well; the two stay separate fields.
             EXPECT_EQ(c.keep_dir, "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = parse_arguments(split(c.line));
        // Has to stop the test on a refusal, because the lines below read the command through
        // parsed. The trace above names the line that failed.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->kind, c.kind);
        c.check(*parsed);
    }
}

TEST(ToolArgs, RefusesBadCommandLinesWithTheReason) {
    struct Case {
        // A list of arguments instead of one line for split, because some cases pass an empty
        // argument.
        std::vector<std::string> args;
        // Only a part of the message, so the wording around it may change without breaking the
        // case.
        std::string reason;
    };
    // A missing value and an empty one are told apart: "--output" at the end "needs a value",
    // while "--output" with "" is refused for not being an output id. Numbers must be the whole
    // argument, so "2s" fails, and "nan" does too, although common number readers take it.
    // 4294967296 is 2^32, one more than a 32-bit process id can hold. 24000 Hz is itself refused,
    // so that limit is exclusive, unlike the 3600 seconds.
    const Case cases[] = {
        {{}, "no command"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"devices", "--loud"}, "unexpected argument \"--loud\""},
        {{"apps", "--inputs"}, "unexpected argument \"--inputs\""},
        {{"record", "--seconds", "2", "a.wav"}, "exactly one of"},
        {{"record", "--loopback", "--default-input", "--seconds", "2", "a.wav"}, "exactly one of"},
        {{"record", "--loopback", "a.wav"}, "wants --seconds"},
        {{"record", "--loopback", "--seconds", "2"}, "output WAV"},
        {{"record", "--loopback", "--seconds", "2", "a.wav", "b.wav"}, "unexpected argument \"b.wav\""},
        {{"record", "--loopback", "--seconds"}, "--seconds needs a value"},
        {{"record", "--loopback", "--seconds", "0", "a.wav"}, "above 0"},
        {{"record", "--loopback", "--seconds", "3600.5", "a.wav"}, "at most 3600"},
        {{"record", "--loopback", "--seconds", "2s", "a.wav"}, "not \"2s\""},
        {{"record", "--loopback", "--seconds", "nan", "a.wav"}, "not \"nan\""},
        {{"record", "--device", "", "--seconds", "1", "a.wav"}, "endpoint id"},
        {{"record", "--app", "-1", "--seconds", "1", "a.wav"}, "\"-1\" is not a process id"},
        {{"record", "--app", "4294967296", "--seconds", "1", "a.wav"}, "is not a process id"},
        {{"play"}, "the WAV file"},
        {{"play", "a.wav", "b.wav"}, "unexpected argument \"b.wav\""},
        {{"play", "a.wav", "--hz", "440"}, "unexpected argument \"--hz\""},
        {{"tone", "--seconds", "1"}, "wants --hz"},
        {{"tone", "--hz", "440"}, "wants --seconds"},
        {{"tone", "--hz", "24000", "--seconds", "1"}, "below 24000"},
        {{"tone", "--hz", "440", "--seconds", "1", "--dbfs", "3"}, "from -120 to 0"},
        {{"tone", "--hz", "440", "--seconds", "1", "x.wav"}, "unexpected argument \"x.wav\""},
        {{"duck", "--level", "0.5", "--seconds", "1", "--state", "s"}, "process id"},
        {{"duck", "12", "--level", "1.5", "--seconds", "1", "--state", "s"}, "from 0 to 1"},
        {{"duck", "12", "--level", "0.5", "--seconds", "1"}, "wants --state"},
        {{"duck", "12", "--seconds", "1", "--state", "s"}, "wants --level"},
        {{"recover"}, "state file path"},
        {{"recover", "a", "b"}, "exactly one"},
        {{"check", "--loud"}, "unexpected argument \"--loud\""},
        {{"check", "--output"}, "--output needs a value"},
        {{"check", "--output", ""}, "output id"},
        {{"check", "--keep"}, "--keep needs a value"},
        {{"check", "--report"}, "--report needs a value"},
        {{"check", "--report", ""}, "--report wants a folder"},
        {{"check", "extra"}, "unexpected argument \"extra\""},
    };
    for (const Case& c : cases) {
        auto parsed = parse_arguments(c.args);
        // There is an error text to read only when parsing failed, so a line accepted by mistake
        // must end the test here.
        ASSERT_FALSE(parsed.has_value()) << c.reason;
        EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
    }
}

// "COMMAND --help" or "-h", wherever it stands among the command's arguments
// (even beside arguments that would be refused), asks for that command's usage.
TEST(ToolArgs, HelpAfterACommandAsksForItsUsage) {
    // "record --loopback --seconds 0 -h" and "check --json --loud -h" hold arguments that are
    // refused without the -h, so the request for help has to win over those errors.
    struct Case {
        const char* line;
        CommandKind topic;
    } cases[] = {
        {"devices --help", CommandKind::Devices},
        {"devices --inputs -h", CommandKind::Devices},
        {"apps -h", CommandKind::Apps},
        {"record --help", CommandKind::Record},
        {"record --loopback --seconds 0 -h", CommandKind::Record},
        {"play --help", CommandKind::Play},
        {"tone -h", CommandKind::Tone},
        {"duck --help", CommandKind::Duck},
        {"recover --help", CommandKind::Recover},
        {"check --help", CommandKind::Check},
        {"check --json --loud -h", CommandKind::Check},
        {"help play", CommandKind::Play},
        {"help", CommandKind::Help},
        {"-h", CommandKind::Help},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = parse_arguments(split(c.line));
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->kind, CommandKind::Help);
        // The kind is Help in all these cases, and the command asked about is in help_topic. A
        // bare "help" or "-h" names no command and has Help itself as its topic.
        EXPECT_EQ(parsed->help_topic, c.topic);
    }
    // "help" takes at most one name, and it must be a known command.
    EXPECT_FALSE(parse_arguments(split("help frobnicate")).has_value());
    EXPECT_FALSE(parse_arguments(split("help play tone")).has_value());
}

TEST(ToolArgs, EachCommandsUsageShowsItsOwnOptions) {
    struct Case {
        CommandKind kind;
        // Where the text ends in a line break the whole first line is fixed; the others give only
        // its beginning, and the rest may change freely.
        const char* first_line;
        // Phrases looked for anywhere in the text, in no order. Some include the blanks between an
        // option and its description, so realigning those columns breaks them.
        std::vector<const char*> mentions;
    } cases[] = {
        {CommandKind::Devices, "usage: kelo-audio devices [--inputs] [--table]\n", {"--inputs", "--table"}},
        {CommandKind::Apps, "usage: kelo-audio apps [--table]\n", {"--table"}},
        {CommandKind::Record, "usage: kelo-audio record (",
         {"--device ID", "--app PID", "--default-input", "--loopback", "--seconds N        how long to record: N seconds",
          "Ctrl+C ends it early with a valid file"}},
        {CommandKind::Play, "usage: kelo-audio play IN.wav [--device ID]\n",
         {"16-, 24- or 32-bit integer PCM", "32-bit float", "stereo", "sox in.wav -r 48000 out.wav"}},
        {CommandKind::Tone, "usage: kelo-audio tone --hz F", {"--to-hz", "--dbfs", "--seconds"}},
        {CommandKind::Duck, "usage: kelo-audio duck PID",
         {"--level", "--state", "--seconds N  how long the sessions stay lowered", "the process must be running"}},
        {CommandKind::Recover, "usage: kelo-audio recover PATH\n", {"state file"}},
        {CommandKind::Check, "usage: kelo-audio check [",
         {"--strict", "--json", "--interactive", "--output", "--keep", "1000 Hz tone in both ears",
          "did the child's tone come back as loud as", "is anything still playing", "speaking into the microphone",
          "a folder that holds files, a file, or one that cannot be", "refused with exit status 2 before step 1",
          "cannot be written at the end exits 1", "exits 2 with the outputs' ids and names"}},
    };
    for (const auto& c : cases) {
        const std::string text = usage_text(c.kind);
        SCOPED_TRACE(text);
        // rfind with position 0 can match only at the start, so this asks whether the text begins
        // with first_line without searching the rest.
        EXPECT_EQ(text.rfind(c.first_line, 0), 0u);
        for (const char* word : c.mentions) EXPECT_NE(text.find(word), std::string::npos) << word;
        EXPECT_NE(text.find("Exit status:"), std::string::npos);
    }
    // Help has no usage of its own: asking for it gives the general text, the same as calling with
    // no argument.
    EXPECT_EQ(usage_text(CommandKind::Help), usage_text());
}

TEST(ToolArgs, UsageNamesEveryCommand) {
    const std::string usage = usage_text();
    // The two blanks in front tie the match to an indented entry; "play" or "record" alone could
    // also be found inside a sentence. A new command has to be added to this list by hand to be
    // checked.
    for (const char* word : {"devices", "apps", "record", "play", "tone", "duck", "recover", "check"})
        EXPECT_NE(usage.find(std::string("  ") + word), std::string::npos) << word;
}

}  // namespace
