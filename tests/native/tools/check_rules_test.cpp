// The measurements and rules of "kelo-audio check" on synthetic recordings
// whose answer is known, each threshold with a signal that must fail it.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "check/check_report.h"
#include "check/check_rules.h"
#include "json_input.h"
#include "levels.h"
#include "signal_analysis.h"
#include "tone.h"

namespace {

// Feeds signals, pace points, listings and fact records with known properties to the check's
// measuring and judging functions. The first tests take the measurements alone; later ones pass
// measurements or raw input to a judge function, which writes status, figures, error and named
// values into a CheckRow, and the report tests turn finished rows into an exit status, a table and
// JSON. Most tests are tables of cases around a limit, with SCOPED_TRACE naming the case that
// failed. Signals are mono floats at 48 kHz, and noise comes from fixed seeds.
std::vector<float> sine(double hz, double amplitude, size_t n, double phase = 0) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * i / 48000 + phase));
    return out;
}

// What a round trip records: silence, then the tone the check plays (with its fades), then silence.
std::vector<float> recording(double hz, double dbfs, size_t lead, double seconds = 0.5) {
    // The lead is counted in samples: 4800 is a delay of 100 ms.
    std::vector<float> out(lead, 0.0f);
    ToneGenerator tone(hz, hz, seconds, from_dbfs(dbfs));
    std::vector<float> played(tone.total());
    tone.fill(played.data(), played.size());
    out.insert(out.end(), played.begin(), played.end());
    // A further 100 ms of silence follows, so the tone's end lies inside the recording.
    out.resize(out.size() + 4800, 0.0f);
    return out;
}

// The noise is white and uniform, so its peak never exceeds amplitude; the tests rely on that to
// keep it below a hysteresis or a floor.
void add_noise(std::vector<float>& samples, double amplitude, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-amplitude, amplitude);
    for (float& s : samples) s += float(noise(random));
}

TEST(SignalAnalysis, AmplitudeAtOneFrequencyIgnoresTheOther) {
    // One second holds exactly 660 and 1500 whole cycles, so neither tone spills into the other's
    // frequency. The second tone is 20 dB weaker, and both must be measured to within 1 %.
    std::vector<float> mix = sine(660, 0.5, 48000);
    const std::vector<float> other = sine(1500, 0.05, 48000, 1.0);
    for (size_t i = 0; i < mix.size(); ++i) mix[i] += other[i];
    EXPECT_NEAR(amplitude_at(mix, 660), 0.5, 0.005);
    EXPECT_NEAR(amplitude_at(mix, 1500), 0.05, 0.0005);
    EXPECT_LT(amplitude_at(sine(660, 0.5, 48000), 1500), 1e-5);
    EXPECT_EQ(amplitude_at(std::vector<float>(48000, 0.0f), 660), 0.0);
}

TEST(SignalAnalysis, ZeroCrossingFrequencyOfCleanAndNoisyTones) {
    struct Case {
        double hz, noise;
    } cases[] = {{440, 0}, {997.3, 0}, {1000, 0.05}, {12345.6, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        auto samples = sine(c.hz, 0.5, 24000, 0.3);
        if (c.noise > 0) add_noise(samples, c.noise, 7);
        // The hysteresis of 0.125 lies above the 0.05 of noise and below the 0.5 of the tone, so
        // noise near zero adds no false crossings while real ones are counted.
        const auto hz = zero_crossing_frequency(samples, 0.125f);
        ASSERT_TRUE(hz);
        EXPECT_NEAR(*hz, c.hz, c.hz * 2e-4);
    }
    // Noise alone, below the hysteresis, gives no crossings.
    std::vector<float> quiet(24000, 0.0f);
    add_noise(quiet, 0.05, 3);
    EXPECT_FALSE(zero_crossing_frequency(quiet, 0.125f));
    // A constant 0.25 is beyond the hysteresis but never changes sign, so there is no frequency to
    // report.
    EXPECT_FALSE(zero_crossing_frequency(std::vector<float>(100, 0.25f), 0.1f));
}

TEST(SignalAnalysis, ToneFoundWithItsOnsetFrequencyAndLevel) {
    // The tone's peak at -12 dBFS is about 0.25, far above the floor of 0.01 given to
    // measure_tone, and the added noise of 0.001 is well below it.
    auto samples = recording(1000, -12, 4800);
    add_noise(samples, 0.001, 5);
    const auto tone = measure_tone(samples, 0.01, 960);
    ASSERT_TRUE(tone);
    // The fade-in passes a tenth of the peak within its first 3 ms.
    EXPECT_GE(tone->onset, 4800u);
    // 144 samples are 3 ms at 48 kHz.
    EXPECT_LE(tone->onset, 4800u + 144);
    EXPECT_NEAR(tone->hz, 1000, 0.05);
    EXPECT_NEAR(to_dbfs(tone->amplitude), -12, 0.1);
    EXPECT_FALSE(measure_tone(std::vector<float>(48000, 0.0f), 0.01, 960)) << "silence holds no tone";
    // -60 dBFS is an amplitude of 0.001, a tenth of the floor.
    EXPECT_FALSE(measure_tone(recording(1000, -60, 4800), 0.01, 960)) << "a tone below the floor is not found";
    // 0.04 s is 1920 samples, just twice the 960 handed to measure_tone.
    EXPECT_FALSE(measure_tone(recording(1000, -12, 4800, 0.04), 0.01, 960)) << "too short to measure";
}

TEST(SignalAnalysis, PaceOfSteadyAndBurstyDelivery) {
    struct Case {
        const char* what;
        double rate;
        double burst;  // seconds between deliveries, each of all that is owed
        // For real bursts the limit is a little over half the burst: 0.06 for 0.1 s and 0.011 for
        // 0.02 s. With a delivery at every 10 ms tick the points lie on a straight line, so there
        // the lag must be almost nothing.
        double expected_lag_below;
    } cases[] = {{"every 10 ms", 48000, 0.01, 0.001}, {"silence fill every 100 ms", 48000, 0.1, 0.06},
                 {"slow clock", 46000, 0.02, 0.011}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PacePoint> points;
        // Ticks are 10 ms apart, so a burst of 0.1 s spans 10 of them. Rounding keeps a product
        // just under a whole number from losing a tick, and a zero here would divide by zero
        // below.
        const int per_burst = int(std::lround(c.burst * 100));
        // The integer division holds the count still between bursts: at tick 25 with 10 ticks a
        // burst it gives 2, so 2 * 0.1 * 48000 = 9600 frames.
        for (int tick = 0; tick <= 300; ++tick) points.push_back({tick / 100.0, (tick / per_burst) * c.burst * c.rate});
        const auto pace = measure_pace(points);
        ASSERT_TRUE(pace);
        EXPECT_NEAR(pace->rate, c.rate, c.rate * 0.005);
        EXPECT_LT(pace->worst_lag, c.expected_lag_below);
        // The points run from 0 to 3.00 s; the tolerance lets the measured span miss one tick.
        EXPECT_NEAR(pace->span, 3.0, 0.011);
    }
    // One point has no slope, and the two points on the next line share a time, so a rate would
    // need a division by zero; both must give no pace.
    EXPECT_FALSE(measure_pace(std::vector<PacePoint>{{1, 0}}));
    EXPECT_FALSE(measure_pace(std::vector<PacePoint>{{1, 0}, {1, 10}}));
}

TEST(SignalAnalysis, ToneStandsOverTheNoiseAtItsFrequency) {
    struct Case {
        const char* what;
        double tone_amplitude, noise_amplitude;
        // The ratio has a lower and an upper bound, so a measure that flatters noise fails just as
        // one that misses a tone does.
        double over_noise_above, over_noise_below;  // dB
    } cases[] = {
        {"clean tone", 0.25, 0, 90, INFINITY},
        {"quiet tone over faint noise", 0.0025, 1e-4, 40, 90},
        {"noise only", 0, 0.01, -10, 10},
        {"tone under loud noise, still there at its frequency", 0.01, 0.05, 10, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto samples = sine(1000, c.tone_amplitude, 24000, 0.4);
        if (c.noise_amplitude > 0) add_noise(samples, c.noise_amplitude, 11);
        const TonePresence presence = tone_presence(samples, 1000);
        EXPECT_GT(presence.over_noise_db, c.over_noise_above);
        // Not strictly less, because the clean tone's upper bound is INFINITY and a noise floor of
        // zero may give exactly that.
        EXPECT_LE(presence.over_noise_db, c.over_noise_below);
        // The allowance is 2 % of the tone plus 3 % of the noise: for 0.01 under noise of 0.05
        // that is 0.0002 + 0.0015 = 0.0017.
        EXPECT_NEAR(presence.amplitude, c.tone_amplitude, 0.02 * c.tone_amplitude + 3 * c.noise_amplitude / 100);
    }
    // Silence divides nothing by nothing, and the result must be -INFINITY and not NaN, since a
    // NaN would make comparisons with a limit false.
    EXPECT_EQ(tone_presence(std::vector<float>(4800, 0.0f), 1000).over_noise_db, -INFINITY);
}

TEST(CheckRules, RoundTripIsJudgedByTheTonesPresence) {
    struct Case {
        const char* what;
        // dbfs is the level that comes back; the judge is told that -12 was played. So -18 is 6 dB
        // down and needs no note, while -37 is 25 dB down and gets one. -200 stands for no tone at
        // all.
        double hz, dbfs, lead_seconds;
        double noise;  // amplitude of white noise over the whole recording
        bool pass;
        const char* note;  // in the figures of a passing row, or ""
    } cases[] = {
        {"as played, 80 ms late", 1000, -12, 0.08, 0, true, ""},
        {"6 dB down by the output volume", 1000, -18, 0.08, 0, true, ""},
        {"quiet: scaled by a 20 % master volume", 1000, -52, 0.08, 3e-5, true, "dB below what was played"},
        {"25 dB down", 1000, -37, 0.08, 0, true, "dB below what was played"},
        {"6 dB of gain from loudness equalisation", 1000, -6, 0.08, 0, true, "dB above what was played"},
        {"1 % fast (wrong rate)", 1010, -12, 0.08, 0, false, ""},
        {"1.5 s late", 1000, -12, 1.5, 0, false, ""},
        {"noise only", 1000, -200, 0.08, 0.01, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto samples = recording(c.hz, c.dbfs, size_t(c.lead_seconds * 48000));
        if (c.noise > 0) add_noise(samples, c.noise, 13);
        CheckRow row = make_row(2, "Render and loopback round trip");
        judge_round_trip(row, samples, 1000, -12, 0.2);
        EXPECT_EQ(row.status, c.pass ? RowStatus::Pass : RowStatus::Fail) << row.figures << " / " << row.error;
        // Checked ahead of the continue below, so failing rows must show the volume as well.
        EXPECT_NE(row.figures.find("master volume 20 %"), std::string::npos) << row.figures;
        if (!c.pass) continue;
        EXPECT_EQ(row.error, "");
        EXPECT_NE(row.figures.find("Hz (error "), std::string::npos) << row.figures;
        EXPECT_NE(row.figures.find(" dB over the noise"), std::string::npos) << row.figures;
        if (*c.note) {
            EXPECT_NE(row.figures.find("note: "), std::string::npos) << row.figures;
            EXPECT_NE(row.figures.find(c.note), std::string::npos) << row.figures;
        } else {
            EXPECT_EQ(row.figures.find("note: "), std::string::npos) << row.figures;
        }
        // Stays false when no value is called level_dbfs, so a missing figure fails like a wrong
        // one. The level expected is the recorded one, not its distance from what was played.
        bool reported = false;
        for (const auto& [name, value] : row.values)
            if (name == "level_dbfs") reported = std::fabs(value - c.dbfs) < 0.5;
        EXPECT_TRUE(reported) << "the absolute level is a figure";
    }
    // Noise only: the row says the tone does not stand out.
    auto noise = recording(1000, -200, 4800);
    add_noise(noise, 0.01, 17);
    CheckRow noisy = make_row(2, "row");
    // Without a master volume the row must say that it was not read, and the tone is still judged.
    judge_round_trip(noisy, noise, 1000, -12, std::nullopt);
    EXPECT_NE(noisy.error.find("dB over the noise at 1000 Hz"), std::string::npos) << noisy.error;
    EXPECT_NE(noisy.figures.find("master volume unread"), std::string::npos) << noisy.figures;
    CheckRow row = make_row(0, "row");
    // Pure silence gets its own error text, different from the one for noise in which no tone
    // stands out.
    judge_round_trip(row, std::vector<float>(48000, 0.0f), 1000, -12, 1.0);
    EXPECT_EQ(row.status, RowStatus::Fail);
    EXPECT_EQ(row.error, "the tone did not come back");
}

TEST(CheckRules, PaceThresholds) {
    struct Case {
        const char* what;
        // 46560 is 48000 * 0.97. The 500 ms bursts keep the right rate on average, so that row can
        // fail only through its lag.
        double rate, burst, peak;
        bool must_be_silent, pass;
    } cases[] = {
        {"silence fill on time", 48000, 0.1, 0, true, true},
        {"microphone with sound", 48000, 0.01, 0.3, false, true},
        {"3 % slow", 46560, 0.02, 0, true, false},
        {"delivered in 500 ms bursts", 48000, 0.5, 0, true, false},
        {"loopback that is not silent", 48000, 0.02, 0.001, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PacePoint> points;
        const int per_burst = int(std::lround(c.burst * 100));
        for (int tick = 0; tick <= 200; ++tick) points.push_back({tick / 100.0, (tick / per_burst) * c.burst * c.rate});
        CheckRow row = make_row(0, "row");
        // The peak is passed apart from the pace: a peak of 0.3 is fine for a microphone, while
        // 0.001 already fails where silence is required.
        judge_pace(row, measure_pace(points), c.peak, c.must_be_silent);
        EXPECT_EQ(row.status, c.pass ? RowStatus::Pass : RowStatus::Fail) << row.figures << " / " << row.error;
    }
}

TEST(CheckRules, IsolationThresholds) {
    struct Case {
        const char* what;
        // a_dbfs is the child's tone at 660 Hz and b_dbfs the checker's own at 1500 Hz. What
        // counts is the gap between them: -12 against -52 is 40 dB and passes, -12 against -30 is
        // 18 dB and fails.
        double a_dbfs, b_dbfs;  // -inf: absent
        bool pass;
    } cases[] = {
        {"only the child's tone", -12, -INFINITY, true},
        {"own tone 40 dB down", -12, -52, true},
        {"own tone only 18 dB down", -12, -30, false},
        {"child's tone missing", -INFINITY, -12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> capture(48000, 0.0f);
        for (auto [dbfs, hz] : {std::pair{c.a_dbfs, 660.0}, std::pair{c.b_dbfs, 1500.0}}) {
            // An absent tone is marked by -INFINITY and adds nothing to the capture.
            if (!std::isfinite(dbfs)) continue;
            const auto tone = sine(hz, from_dbfs(dbfs), capture.size(), 0.7);
            for (size_t i = 0; i < capture.size(); ++i) capture[i] += tone[i];
        }
        // A trace of noise leaves a tiny amplitude at the frequency of an absent tone, as a real
        // recording would, instead of an exact zero.
        add_noise(capture, 1e-6, 9);
        CheckRow row = make_row(0, "row");
        judge_isolation(row, amplitude_at(capture, 660), amplitude_at(capture, 1500), -12);
        EXPECT_EQ(row.status, c.pass ? RowStatus::Pass : RowStatus::Fail) << row.figures << " / " << row.error;
    }
}

TEST(CheckRules, EndpointListings) {
    const std::string outputs = R"([{"id":"o1","name":"Speakers","default":true},{"id":"o2","name":"Headset","default":false}])";
    const std::string inputs = R"([{"id":"i1","name":"Monitor of Headset","default":false},{"id":"i2","name":"Mic","default":true}])";
    struct Case {
        const char* what;
        std::string outputs, inputs, wanted;
        bool pass;
        // This is looked up on failing rows too: with an id listed twice the row fails, yet the
        // default output is still found, and with two defaults the wanted id decides.
        const char* checked;  // name of the output to check, or ""
    } cases[] = {
        {"default output", outputs, inputs, "", true, "Speakers"},
        {"named output", outputs, inputs, "o2", true, "Headset"},
        {"no endpoints of either kind", "[]", "[]", "", false, ""},
        {"unknown output id", outputs, inputs, "o9", false, ""},
        {"an id listed twice", outputs, R"([{"id":"o1","name":"Mic","default":true}])", "", false, "Speakers"},
        {"two default outputs", R"([{"id":"a","name":"A","default":true},{"id":"b","name":"B","default":true}])", "[]", "b",
         false, "B"},
        {"unreadable JSON", "[{", inputs, "", false, ""},
        {"element without a name", R"([{"id":"a","default":true}])", inputs, "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EndpointLists lists;
        const CheckRow row = judge_endpoints(c.outputs, c.inputs, c.wanted, lists);
        EXPECT_EQ(row.status, c.pass ? RowStatus::Pass : RowStatus::Fail) << row.error;
        // judge_endpoints fills lists, so it has to run first. An empty wanted id selects the
        // default output, and an unknown id gives null, which is compared as an empty name.
        const ListedEndpoint* output = output_to_check(lists, c.wanted);
        EXPECT_EQ(output ? output->name : "", c.checked);
    }
    EndpointLists lists;
    (void)judge_endpoints(outputs, inputs, "", lists);
    // Output o2 is called Headset, and the input named "Monitor of Headset" belongs to it;
    // Speakers has no such input and must give null.
    ASSERT_NE(monitor_of(lists, lists.outputs[1]), nullptr);
    EXPECT_EQ(monitor_of(lists, lists.outputs[1])->id, "i1");
    EXPECT_EQ(monitor_of(lists, lists.outputs[0]), nullptr);
}

TEST(CheckRules, ApplicationListAndStateFile) {
    // The adjacent literals join into one JSON array. Application 96 lists an inactive session at
    // 0.5 before its active one at 0.8, so taking the first session would show the wrong volume.
    const std::string apps =
        R"([{"root_pid":40,"exe":"other.exe","name":"other","sessions":[]},)"
        R"({"root_pid":96,"exe":"kelo-audio.exe","name":"kelo-audio","sessions":[)"
        R"({"session_id":"s-old","pid":96,"display_name":"","active":false,"volume":0.5,"muted":false},)"
        R"({"session_id":"s96","pid":96,"display_name":"","active":true,"volume":0.8,"muted":false}]}])";
    const AppLookup found = find_app(apps, 96);
    ASSERT_TRUE(found.app);
    EXPECT_EQ(found.listed, 2u);
    CheckRow row = make_row(0, "row");
    judge_app_listed(row, *found.app, 96);
    EXPECT_EQ(row.status, RowStatus::Pass) << row.error;
    // The active session's volume is the one to show, with two decimals.
    EXPECT_NE(row.figures.find("active, volume 0.80"), std::string::npos) << row.figures;

    EXPECT_FALSE(find_app(apps, 97).app);
    // Listed below another root, the child's application is found by its session, and fails the root check.
    const AppLookup below = find_app(
        R"([{"root_pid":7,"exe":"checker.exe","name":"checker","sessions":[{"session_id":"x","pid":96,"active":true,"volume":1.0}]}])",
        96);
    ASSERT_TRUE(below.app);
    // The match came from the session's pid, 96, while the root stays the 7 from the listing; that
    // difference is what the judge rejects next.
    EXPECT_EQ(below.app->root_pid, 7u);
    CheckRow other_root = make_row(6, "row");
    judge_app_listed(other_root, *below.app, 96);
    EXPECT_EQ(other_root.status, RowStatus::Fail);
    EXPECT_EQ(other_root.error, "listed under another root pid");
    // Text that is no JSON must give an error, so that it can be told from a list that lacks the
    // application.
    EXPECT_FALSE(find_app("{", 96).error.empty());
    const AppLookup inactive = find_app(
        R"([{"root_pid":5,"exe":"k.exe","name":"","sessions":[{"session_id":"x","pid":5,"active":false,"volume":1.0}]}])", 5);
    ASSERT_TRUE(inactive.app);
    CheckRow bad = make_row(6, "row");
    judge_app_listed(bad, *inactive.app, 5);
    EXPECT_EQ(bad.status, RowStatus::Fail);
    // The application has two faults, and the row must name both instead of stopping at the first.
    EXPECT_NE(bad.error.find("listed without a name"), std::string::npos);
    EXPECT_NE(bad.error.find("not active"), std::string::npos);

    struct Case {
        const char* file;
        // nullopt stands both for a file that cannot be read as a volume list and for a list
        // without this session.
        std::optional<double> saved;
    } files[] = {
        {R"({"s96":0.8})", double(0.8f)},  // as ka_recover reads it: the nearest float
        {R"( {"other":0.5, "s96":1e0} )", 1.0},
        {R"({"s96":0.5,"s96":0.25})", 0.25},  // the last of duplicate names wins
        {R"({"other":0.8})", std::nullopt},
        {"[0.8]", std::nullopt},
        {"", std::nullopt},
        // Files ka_recover restores nothing from, so the check must not read a volume from them either.
        {R"({"s96":0.8,"other":[1]})", std::nullopt},
        {R"({"s96":0.8,"other":"x"})", std::nullopt},
        {R"({"s96":08})", std::nullopt},
        {R"({"s96":+0.8})", std::nullopt},
        {R"({"s96":.8})", std::nullopt},
        {"{\"s96\":0.8,\"a\x01b\":0.5}", std::nullopt},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.file);
        const SavedVolume saved = saved_volume_in(c.file, "s96");
        // An exact comparison: the float nearest to 0.8 is about 0.800000012 as a double, so a
        // reader that parsed straight to double would fail the first row.
        EXPECT_EQ(saved.volume, c.saved);
        // Exactly one of the two is given: a volume with an empty error, or no volume with a text
        // that says why.
        EXPECT_EQ(saved.error.empty(), c.saved.has_value());
    }
}

TEST(CheckRules, DuckingThresholds) {
    struct Case {
        const char* what;
        // In order: the volume before, the volume while ducked, the saved volume with its read
        // error, the volume afterwards, and whether the state file is gone. Each failing row
        // differs from the passing one in a single one of these.
        DuckFacts facts;
        bool pass;
    } cases[] = {
        {"lowered, saved, put back, removed", {0.8, 0.25, {0.8, ""}, 0.8, true}, true},
        {"not lowered", {0.8, 0.8, {0.8, ""}, 0.8, true}, false},
        {"session gone while ducked", {0.8, std::nullopt, {0.8, ""}, 0.8, true}, false},
        {"saved the wrong volume", {0.8, 0.25, {0.25, ""}, 0.8, true}, false},
        {"no state file", {0.8, 0.25, {std::nullopt, "no state file"}, 0.8, true}, false},
        {"left lowered", {0.8, 0.25, {0.8, ""}, 0.25, true}, false},
        {"state file left", {0.8, 0.25, {0.8, ""}, 0.8, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CheckRow row = make_row(0, "row");
        judge_duck(row, c.facts, "ka_unduck");
        EXPECT_EQ(row.status, c.pass ? RowStatus::Pass : RowStatus::Fail) << row.error;
    }
}

// A second session of the ducked application: the time it stayed above the
// level is a figure up to the limit; later, never, or not watched fails.
TEST(CheckRules, SecondSessionThresholds) {
    struct Case {
        const char* what;
        // The rows name just the members they set, and the rest keep their defaults; a row without
        // above_level is a session that never came down.
        SecondSessionFacts facts;
        bool pass;
        const char* text;  // in the figures of a pass, the error of a failure
    } cases[] = {
        {"lowered at once", {.first_volume = 1.0, .above_level = 0.0}, true,
         "stayed above the level 0 ms (first seen at 1.00)"},
        {"lowered at the limit", {.first_volume = 1.0, .above_level = 2.0}, true, "stayed above the level 2000 ms"},
        {"lowered after the limit", {.first_volume = 1.0, .above_level = 2.01}, false,
         "came down to the level only after 2010 ms (at most 2000 ms)"},
        {"never lowered", {.first_volume = 0.9, .watched = 2.0}, false,
         "was not lowered to 0.25 within 2000 ms"},
        {"not watched", {.not_played = "the second child did not start: no"}, false,
         "second session: the second child did not start: no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CheckRow row = make_row(7, "Ducking");
        judge_second_session(row, c.facts);
        EXPECT_EQ(row.status, c.pass ? RowStatus::Pass : RowStatus::Fail) << row.error;
        // The text is looked for in the figures of a pass and in the error of a failure, so a
        // result in the wrong member fails the test.
        EXPECT_NE((c.pass ? row.figures : row.error).find(c.text), std::string::npos) << row.figures << " / " << row.error;
    }
}

TEST(CheckRules, DefaultChangeThresholds) {
    struct Case {
        // Seconds until the stream failed, or nullopt if it did not. Time and text both count: 2.1
        // s with the right text passes, 4.0 s with the same text is too late, and 1.0 s with
        // another text is the wrong failure.
        std::optional<double> after;
        const char* text;
        bool pass;
    } cases[] = {{2.1, "dispositivo padrão trocado", true},
                 {4.0, "dispositivo padrão trocado", false},
                 {1.0, "dispositivo removido: Windows returned an error: 0x88890004", false},
                 {std::nullopt, "", false}};
    for (const auto& c : cases) {
        CheckRow row = make_row(0, "row");
        judge_default_change(row, c.after, c.text);
        EXPECT_EQ(row.status, c.pass ? RowStatus::Pass : RowStatus::Fail) << row.error;
    }
}

TEST(CheckReport, ExitStatusOfTheRows) {
    using S = RowStatus;
    struct Case {
        std::vector<S> statuses;
        // An unavailable row changes the exit status only in strict mode, a skipped row in
        // neither, and a failed row in both. No rows at all count as success.
        int plain, strict;
    } cases[] = {
        {{S::Pass, S::Pass}, 0, 0},
        {{S::Pass, S::Skipped}, 0, 0},
        {{S::Pass, S::Unavailable}, 0, 1},
        {{S::Unavailable, S::Fail}, 1, 1},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<CheckRow> rows;
        for (S s : c.statuses) rows.push_back(make_row(int(rows.size()) + 1, "x", s));
        EXPECT_EQ(check_exit_status(rows, false), c.plain);
        EXPECT_EQ(check_exit_status(rows, true), c.strict);
    }
}

TEST(CheckReport, TableAndJsonHoldEveryRow) {
    // The steps are 1, 3 and 9, so the number in the output has to come from the row and not from
    // its position.
    const std::vector<CheckRow> rows = {
        {1, "Endpoints", RowStatus::Pass, "outputs: A*", "", {{"outputs", 1}}},
        {3, "Silent loopback keeps pace", RowStatus::Unavailable, "", "cliente de captura: Windows returned an error: 0x88890003", {}},
        {9, "Default output change", RowStatus::Skipped, "", "needs --interactive \"quoted\"\n", {{"nan", NAN}}},
    };
    const std::string table = rows_table(rows);
    // Position 0 means that the table begins with this row, its step number padded to two places.
    EXPECT_EQ(table.find(" 1 Endpoints"), 0u) << table;
    EXPECT_NE(table.find("UNAVAILABLE\n"), std::string::npos) << table;
    EXPECT_NE(table.find("\n" + std::string(3, ' ')), std::string::npos) << "error texts on their own lines";
    EXPECT_NE(table.find("1 passed, 0 failed, 1 unavailable, 1 skipped"), std::string::npos) << table;

    const std::string text = rows_json(rows);
    // Parsing the text again shows that the quotes and the line break in the third row's error
    // were escaped properly.
    auto json = parse_json(text);
    ASSERT_TRUE(json) << json.error();
    ASSERT_TRUE(json->is_array());
    ASSERT_EQ(json->size(), 3u);
    const auto& third = (*json)[2];
    EXPECT_EQ(third["step"], 9);
    EXPECT_EQ(third["status"], "SKIPPED");
    // For a skipped row the error member of CheckRow is written out as the reason and the JSON
    // error stays empty; an unavailable row keeps its text under error.
    EXPECT_EQ(third["reason"], "needs --interactive \"quoted\"\n") << "a skipped row's reason";
    EXPECT_EQ(third["error"], "");
    EXPECT_EQ((*json)[1]["error"], "cliente de captura: Windows returned an error: 0x88890003");
    EXPECT_EQ((*json)[1]["reason"], "");
    // JSON has no NaN, so the value is written as null to keep the text parseable.
    EXPECT_TRUE(third["values"]["nan"].is_null());
    EXPECT_EQ((*json)[0]["values"]["outputs"], 1);
    // The members in the order the README gives them.
    EXPECT_EQ(text.find(R"([{"step":1,"name":"Endpoints","status":"PASS","figures":"outputs: A*","error":"","values":{)"), 0u)
        << text;
}

TEST(CheckReport, WindowsErrorCodeInAnErrorText) {
    // Two forms count: eight hex digits directly after the prefix, or the same in parentheses
    // after a message. A shorter number, or a bare one behind other words, gives no code.
    struct Case {
        const char* text;
        const char* code;  // "" for none
    } cases[] = {
        {"cliente de captura: Windows returned an error: 0x88890003", "0x88890003"},
        {"captura por aplicativo indisponível: Windows returned an error: File not found. (0x80070002)", "0x80070002"},
        {"Windows returned an error: Element not found. (0x80070490)", "0x80070490"},
        {"o dispositivo de áudio não respondeu", ""},
        {"falha interna no áudio", ""},
        {"iniciar saída: Cant render to a capture device", ""},
        {"Windows returned an error: 0x8889", ""},
        {"Windows returned an error: something 0x88890003", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(windows_error_code(c.text).value_or(""), c.code);
    }
}

TEST(CheckRules, UnavailableOnlyWhereTheSystemCannot) {
    // The three Windows builds lie around 19041, from which process loopback must work: 17763 is
    // below it, 19041 is the limit itself and 22631 is above.
    const SystemFacts windows_10_1809{10, 0, 17763, ""};
    const SystemFacts windows_10_2004{10, 0, 19041, ""};
    const SystemFacts windows_11{10, 0, 22631, ""};
    const SystemFacts wine{6, 1, 7601, "8.0"};
    // Wine can report itself as Windows 10, so the verdict has to go by the Wine version in the
    // last member and not by the build number.
    const SystemFacts wine_as_windows_10{10, 0, 19045, "8.0"};
    // The message is filler, so a verdict can rest only on the code in the parentheses.
    const auto refused = [](const char* code) {
        return std::string("abrir: Windows returned an error: Some message. (") + code + ")";
    };
    using C = Capability;
    using S = RowStatus;
    struct Case {
        // Many rows repeat a code under another system or capability, because the verdict depends
        // on all three together: 0x88890003 for loopback is unavailable on Wine but a failure on
        // Windows 11.
        const char* what;
        C capability;
        std::string text;
        SystemFacts system;
        S status;
        const char* hint;  // a part of the hint, "" for none
    } cases[] = {
        {"loopback refused outright, Wine", C::Loopback, refused("0x88890003"), wine, S::Unavailable, "Wine"},
        {"loopback refused outright, Wine reporting Windows 10", C::Loopback, refused("0x88890003"), wine_as_windows_10,
         S::Unavailable, "Wine"},
        {"loopback wrong endpoint type on Windows", C::Loopback, refused("0x88890003"), windows_11, S::Fail, ""},
        {"loopback E_INVALIDARG", C::Loopback, refused("0x80070057"), windows_11, S::Fail, ""},
        {"loopback AUDCLNT_E_UNSUPPORTED_FORMAT", C::Loopback, refused("0x88890008"), wine, S::Fail, ""},
        {"loopback, device in exclusive use", C::Loopback, refused("0x8889000A"), windows_11, S::Unavailable,
         "another program holds the device in exclusive mode"},
        {"render, device in exclusive use", C::Render, refused("0x8889000A"), windows_11, S::Unavailable,
         "another program holds the device in exclusive mode"},
        {"render E_INVALIDARG", C::Render, refused("0x80070057"), windows_11, S::Fail, ""},
        {"microphone access denied", C::Microphone, refused("0x80070005"), windows_11, S::Unavailable,
         "Settings \u203a Privacy & security \u203a Microphone, \"Let desktop apps access your microphone\""},
        {"no microphone", C::Microphone, refused("0x80070490"), windows_11, S::Unavailable, "no microphone"},
        {"microphone in exclusive use", C::Microphone, refused("0x8889000A"), windows_11, S::Unavailable,
         "exclusive mode"},
        {"microphone E_INVALIDARG", C::Microphone, refused("0x80070057"), windows_11, S::Fail, ""},
        {"process loopback before 2004", C::ProcessLoopback, refused("0x80070002"), windows_10_1809, S::Unavailable,
         "needs Windows 10 version 2004 (build 19041) or later"},
        {"process loopback missing at 2004", C::ProcessLoopback, refused("0x80070002"), windows_10_2004, S::Fail, ""},
        {"process loopback missing on Windows 11", C::ProcessLoopback, refused("0x80070002"), windows_11, S::Fail, ""},
        {"process loopback, Wine", C::ProcessLoopback, refused("0x80070002"), wine, S::Unavailable, "Wine"},
        {"process loopback, Wine reporting Windows 10", C::ProcessLoopback, refused("0x80070002"), wine_as_windows_10,
         S::Unavailable, "Wine"},
        {"process loopback E_INVALIDARG", C::ProcessLoopback, refused("0x80070057"), windows_10_1809, S::Fail, ""},
        {"sessions not implemented, Wine", C::Sessions, refused("0x80004001"), wine, S::Unavailable, "Wine"},
        {"sessions not implemented on Windows", C::Sessions, refused("0x80004001"), windows_11, S::Fail, ""},
        {"sessions access denied", C::Sessions, refused("0x80070005"), wine, S::Fail, ""},
        {"the code alone", C::Loopback, "cliente de captura: Windows returned an error: 0x88890003", wine,
         S::Unavailable, "Wine"},
        {"no Windows error: a time-out", C::Microphone, "o dispositivo de áudio não respondeu", wine, S::Fail, ""},
        {"a code of another call", C::Other, refused("0x80070490"), windows_11, S::Fail, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const OpenVerdict verdict = judge_open_failure(c.capability, c.text, c.system);
        EXPECT_EQ(verdict.status, c.status);
        // An empty hint needs its own comparison, since searching for an empty string succeeds in
        // any text.
        if (*c.hint) EXPECT_NE(verdict.hint.find(c.hint), std::string::npos) << verdict.hint;
        else EXPECT_EQ(verdict.hint, "");
    }
}

TEST(CheckRules, SystemLine) {
    EXPECT_EQ(system_text({10, 0, 22631, ""}), "Windows 10.0.22631");
    EXPECT_EQ(system_text({6, 1, 7601, "8.0"}), "Wine 8.0, reporting Windows 6.1.7601");
    // Default facts hold no version, and the text must say so instead of printing zeros.
    EXPECT_EQ(system_text({}), "an unknown version of Windows");
}

}  // namespace

namespace {

// A round trip's recording of a 1000 Hz tone whose neighbouring frequencies
// (those the check compares it against) hold over_noise_db less than it: the
// tone's phase swings 6 times over the measured stretch, which moves part of
// its power to 6 bins either side and leaves its level, its zero crossings
// and so its frequency as they are.
std::vector<float> tone_over_neighbours(double over_noise_db) {
    // In samples at 48 kHz: 100 ms of lead, half a second of tone, and 10 ms for each fade.
    constexpr size_t kLead = 4800, kLength = 24000, kFade = 480;
    // swing is the depth of the phase modulation in radians and swings_hz its rate; with both at 0
    // the result is a plain 1000 Hz tone.
    const auto make = [&](double swing, double swings_hz) {
        std::vector<float> out(kLead + kLength + 4800, 0.0f);
        for (size_t i = 0; i < kLength; ++i) {
            // A linear ramp at both ends: sample 240 is at 240 / 480 = 0.5, and from sample 480 on
            // the factor is capped at 1 until the last 480.
            const double fade = std::min({1.0, double(i) / kFade, double(kLength - i) / kFade});
            const double t = double(i) / 48000;
            out[kLead + i] = float(fade * from_dbfs(-12) *
                                   std::sin(2 * std::numbers::pi * 1000 * t + swing * std::sin(2 * std::numbers::pi * swings_hz * t)));
        }
        return out;
    };
    // The plain tone is measured first to learn how many samples measure_tone uses, because the
    // width of a frequency bin depends on that length.
    const auto plain = measure_tone(make(0, 0), check_limits::kSilencePeak, 960);
    // An empty recording fails the tests that use this helper, so a failed measurement here does
    // not go unnoticed.
    if (!plain) return {};
    // Of the ten neighbours the check averages, the two 6 bins either side
    // hold J1(swing) each against the tone's J0(swing), and through its Hann
    // window those on 5 and 7 half of that: 4 J1 over ten.
    const double ratio = 2.5 * std::pow(10, -over_noise_db / 20);
    // J1 / J0 rises steadily from 0 up to the first zero of J0 near 2.4, so below 1.8 there is one
    // solution for halving to find. At 1.8 the ratio is about 1.7, which covers requests down to
    // some 3.5 dB.
    double low = 0, high = 1.8;
    // Sixty halvings shrink the interval of 1.8 to the limit of a double, so no test for
    // convergence is needed.
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2;
        (std::cyl_bessel_j(1.0, mid) / std::cyl_bessel_j(0.0, mid) < ratio ? low : high) = mid;
    }
    // Six swings over the measured length put the side tones six bins away. If 24000 samples were
    // measured, that would be 6 * 48000 / 24000 = 12 Hz.
    return make(low, 6 * 48000.0 / double(plain->steady_samples));
}

}  // namespace

// Each limit of the round trip with a row on either side of it: a check whose
// limit moved lets one of them through, or fails the other.
TEST(CheckRules, RoundTripLimitsHaveARowOnEachSide) {
    struct Case {
        const char* what;
        std::vector<float> recorded;
        bool pass;
        // The expected text makes sure that a row fails through the limit it was built for and not
        // through a neighbouring one.
        const char* failure;  // in the error of a failing row
    } cases[] = {
        {"1004 Hz: 0.4 % off", recording(1004, -12, 4800), true, ""},
        {"1006 Hz: 0.6 % off", recording(1006, -12, 4800), false, "frequency off by more than 0.5 %"},
        {"996 Hz: 0.4 % off", recording(996, -12, 4800), true, ""},
        {"994 Hz: 0.6 % off", recording(994, -12, 4800), false, "frequency off by more than 0.5 %"},
        {"0.9 s late", recording(1000, -12, 43200), true, ""},
        {"1.1 s late", recording(1000, -12, 52800), false, "delay over 1000 ms"},
        {"23 dB over the neighbouring frequencies", tone_over_neighbours(23), true, ""},
        {"17 dB over the neighbouring frequencies", tone_over_neighbours(17), false, "no tone stands 20 dB over the noise"},
    };
    // The two rows of the presence limit stand where they are meant to.
    for (const double over_noise : {23.0, 17.0}) {
        CheckRow row = make_row(2, "row");
        judge_round_trip(row, tone_over_neighbours(over_noise), 1000, -12, 1.0);
        // NAN is near nothing, so a value missing from the row fails the comparisons below instead
        // of passing with a leftover number.
        double measured = NAN, error_hz = NAN;
        for (const auto& [name, value] : row.values) {
            if (name == "over_noise_db") measured = value;
            if (name == "frequency_error_hz") error_hz = value;
        }
        // 1 dB of tolerance keeps the two signals at least 2 dB clear of the 20 dB limit, on
        // opposite sides.
        EXPECT_NEAR(measured, over_noise, 1.0) << row.figures;
        // The phase swings must not move the measured frequency, or a row could fail on the
        // frequency limit instead, which is 5 Hz at 1000 Hz.
        EXPECT_NEAR(error_hz, 0, 1.0) << row.figures;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CheckRow row = make_row(2, "row");
        judge_round_trip(row, c.recorded, 1000, -12, 1.0);
        EXPECT_EQ(row.status, c.pass ? RowStatus::Pass : RowStatus::Fail) << row.figures << " / " << row.error;
        if (!c.pass) EXPECT_NE(row.error.find(c.failure), std::string::npos) << row.error << " / " << row.figures;
        else EXPECT_EQ(row.error, "");
    }
}
