// The session steps: the application list, ducking and the recovery after
// a crash.
#include "check/check_run.h"

namespace check_run {

void step_app_list(Check& check) {
    if (!check.child_) return check.add(check.skipped(check.no_child()));
    if (!check.output_still_there()) return;
    CheckRow row = check.new_row();
    // Each look ends the wait once it has a row to add.
    std::optional<CheckRow> judged;
    size_t listed_count = 0;
    const auto look = [&]() -> bool {
        Check::Listed listed = check.list_child();
        listed_count = listed.count;
        if (!listed.error.empty()) {
            check.open_failed(row, "ka_apps", listed.error);
            judged = row;
            return true;
        }
        if (listed.app) {
            CheckRow listed_row = row;
            judge_app_listed(listed_row, *listed.app, check.child_);
            if (listed_row.status == RowStatus::Pass)
                check.child_session_ = check.child_volume(&check.child_session_id_);
            judged = std::move(listed_row);
            return judged->status == RowStatus::Pass;
        }
        judged.reset();
        if (check.refusal_checked_) return false;
        // The library leaves an output whose sessions cannot be listed out without a word.
        check.refusal_checked_ = true;
        const auto refusal = check.host_.session_list_refusal(check.output_->id);
        if (!refusal) return false;
        row.figures = "ka_apps listed " + std::to_string(listed.count) + " application(s), not the child";
        check.open_failed(row, "", *refusal);
        // Only where the system cannot list sessions do steps 7 and 8 run on without them.
        if (row.status == RowStatus::Unavailable) check.session_refusal_ = row.error;
        judged = row;
        return true;
    };
    if (!check.poll_until(kSessionWaitSeconds, 0.25, look) && !judged) {
        const std::string missing = "ka_apps does not list the child after " + fixed_text(kSessionWaitSeconds, 0) +
                                    " s (" + std::to_string(listed_count) + " application(s) listed)";
        if (check.system_.wine.empty()) {
            fail(row, missing);
        } else {
            // Wine since 9.15 lists the sessions of the calling process only: what Wine
            // lacks, not a fault. Steps 7 and 8 follow it, as they follow a refusal.
            row.status = RowStatus::Unavailable;
            row.error = std::string(kWineOwnSessionsOnly) + ": " + missing;
            check.session_refusal_ = row.error;
        }
        judged = row;
    }
    check.add(std::move(*judged));
}

std::optional<std::string> Check::ducking_state_path(const char* file_name) {
    if (!child_) {
        add(skipped(no_child()));
        return std::nullopt;
    }
    if (!child_session_ && !session_refusal_) {
        add(skipped("the child's session is not listed (" + see(step_app_list) + ")"));
        return std::nullopt;
    }
    auto path = state_path(file_name);
    if (!path) {
        CheckRow row = new_row();
        fail(row, path.error());
        add(std::move(row));
        return std::nullopt;
    }
    return *path;
}

void step_ducking(Check& check) {
    const auto path = check.ducking_state_path("duck-state.json");
    if (!path) return;
    CheckRow row = check.new_row();
    DuckFacts facts = check.facts_before_ducking();
    // From a known volume above the level, so that the row shows a lowering
    // and its undoing; the child's own volume goes back at the end, since
    // Windows keeps it for the program's next start.
    const std::optional<double> own_volume = check.session_refusal_ ? std::nullopt : check.child_volume();
    const bool start_set =
        !check.session_refusal_ && check.host_.set_session_volume(check.output_->id, check.child_, kDuckStartVolume);
    if (start_set) {
        if (const auto start = check.volume_when(kDuckStartVolume, 2)) facts.before = *start;
        check.child_session_ = facts.before;
    } else if (own_volume) {
        facts.before = *own_volume;
    }
    if (!check.session_refusal_ && !start_set)
        row.figures = "could not set the child's session to " + fixed_text(kDuckStartVolume, 2) + " first";
    SecondSessionFacts second;
    std::optional<uint32_t> second_pid;
    const double started = check.now();
    DuckHandle* handle = check.api_.duck(check.child_, kDuckLevel, path->c_str());
    check.holdings_.hold_duck(handle);
    if (check.session_refusal_) {
        check.wait(0.6);  // one pass of the worker
    } else {
        facts.lowered = check.volume_when(kDuckLevel, kSessionWaitSeconds);
        check.poll_until(1, 0.05, [&] { return check.exists(*path); });
        facts.saved = check.saved_in(*path);
        second = check.watch_second_session(second_pid);
    }
    const bool wrote_file = check.exists(*path);
    check.holdings_.unduck(handle);
    // Ended once ka_unduck has given its session back, so that Windows
    // keeps no lowered volume for it.
    if (second_pid) check.host_.kill(*second_pid);
    const double ducked_for = check.now() - started;
    facts.file_removed = !check.exists(*path);
    if (check.sessions_refused(row)) {
        row.figures = "ka_duck ran " + fixed_text(ducked_for, 1) + " s, " +
                      (wrote_file ? "wrote a state file" : "wrote no state file") + ", ka_unduck " +
                      (facts.file_removed ? "left none" : "left the file");
        if (!facts.file_removed) fail(row, "ka_unduck left the state file");
        return check.add(std::move(row));
    }
    facts.after = check.child_volume();
    judge_duck(row, facts, "ka_unduck");
    judge_second_session(row, second);
    if (start_set && own_volume &&
        check.host_.set_session_volume(check.output_->id, check.child_, static_cast<float>(*own_volume))) {
        check.child_session_ = own_volume;
    }
    check.add(std::move(row));
}

void step_crash_recovery(Check& check) {
    const auto path = check.ducking_state_path("crash-state.json");
    if (!path) return;
    CheckRow row = check.new_row();
    DuckFacts facts = check.facts_before_ducking();
    const auto ducker =
        check.start_child(row, {.args = {"duck", std::to_string(check.child_), "--level", fixed_text(kDuckLevel, 2),
                                         "--seconds", "120", "--state", *path},
                                .own_tree = false,
                                .ducks = true,
                                .sign = "ducking process"});
    if (!ducker) return check.add(std::move(row));
    const double started = check.now();
    if (check.session_refusal_) {
        check.wait(0.6);  // one pass of its worker
    } else {
        check.volume_when(kDuckLevel, kSessionWaitSeconds);
        check.poll_until(1, 0.05, [&] { return check.exists(*path); });
    }
    // Killed mid-duck, as a crash of the host would end it: nothing of it restores anything.
    const bool ended = check.host_.kill(*ducker);
    const double ran = check.now() - started;
    const bool left_file = check.exists(*path);
    row.figures = "ducking child pid " + std::to_string(*ducker) + " killed after " + fixed_text(ran, 1) + " s" +
                  (left_file ? ", left its state file" : ", left no state file");
    if (!ended) fail(row, "the ducking child did not end when killed");
    if (!check.session_refusal_) {
        facts.lowered = check.child_volume();
        facts.saved = check.saved_in(*path);
    }
    check.api_.recover(path->c_str());
    facts.file_removed = !check.exists(*path);
    if (check.sessions_refused(row)) {
        if (!ended) row.status = RowStatus::Fail;
        if (!facts.file_removed) fail(row, "ka_recover left the state file");
        return check.add(std::move(row));
    }
    facts.after = check.volume_when(facts.before, 1);
    judge_duck(row, facts, "ka_recover");
    check.add(std::move(row));
}

}  // namespace check_run
