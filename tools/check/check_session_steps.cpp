// The session steps: the application list, ducking and the recovery after
// a crash.
#include "check/check_run.h"

namespace check_run {

void Check::step_app_list() {
    if (!child_) return add(skipped(no_child()));
    if (!output_still_there()) return;
    CheckRow row = new_row();
    // Each look ends the wait once it has a row to add.
    std::optional<CheckRow> judged;
    size_t listed_count = 0;
    const auto look = [&]() -> bool {
        Listed listed = list_child();
        listed_count = listed.count;
        if (!listed.error.empty()) {
            open_failed(row, "ka_apps", listed.error);
            judged = row;
            return true;
        }
        if (listed.app) {
            CheckRow listed_row = row;
            judge_app_listed(listed_row, *listed.app, child_);
            if (listed_row.status == RowStatus::Pass) child_session_ = child_volume(&child_session_id_);
            judged = std::move(listed_row);
            return judged->status == RowStatus::Pass;
        }
        judged.reset();
        if (refusal_checked_) return false;
        // The library leaves an output whose sessions cannot be listed out without a word.
        refusal_checked_ = true;
        const auto refusal = host_.session_list_refusal(output_->id);
        if (!refusal) return false;
        row.figures = "ka_apps listed " + std::to_string(listed.count) + " application(s), not the child";
        open_failed(row, "", *refusal);
        // Only where the system cannot list sessions do steps 7 and 8 run on without them.
        if (row.status == RowStatus::Unavailable) session_refusal_ = row.error;
        judged = row;
        return true;
    };
    if (!poll_until(kSessionWaitSeconds, 0.25, look) && !judged) {
        const std::string missing = "ka_apps does not list the child after " + fixed_text(kSessionWaitSeconds, 0) +
                                    " s (" + std::to_string(listed_count) + " application(s) listed)";
        if (system_.wine.empty()) {
            fail(row, missing);
        } else {
            // Wine since 9.15 lists the sessions of the calling process only: what Wine
            // lacks, not a fault. Steps 7 and 8 follow it, as they follow a refusal.
            row.status = RowStatus::Unavailable;
            row.error = std::string(kWineOwnSessionsOnly) + ": " + missing;
            session_refusal_ = row.error;
        }
        judged = row;
    }
    add(std::move(*judged));
}

void Check::step_ducking() {
    const auto path = ducking_state_path("duck-state.json");
    if (!path) return;
    CheckRow row = new_row();
    DuckFacts facts = facts_before_ducking();
    // From a known volume above the level, so that the row shows a lowering
    // and its undoing; the child's own volume goes back at the end, since
    // Windows keeps it for the program's next start.
    const std::optional<double> own_volume = session_refusal_ ? std::nullopt : child_volume();
    const bool start_set = !session_refusal_ && host_.set_session_volume(output_->id, child_, kDuckStartVolume);
    if (start_set) {
        if (const auto start = volume_when(kDuckStartVolume, 2)) facts.before = *start;
        child_session_ = facts.before;
    } else if (own_volume) {
        facts.before = *own_volume;
    }
    if (!session_refusal_ && !start_set) row.figures = "could not set the child's session to " + fixed_text(kDuckStartVolume, 2) + " first";
    SecondSessionFacts second;
    std::optional<uint32_t> second_pid;
    const double started = now();
    DuckHandle* handle = api_.duck(child_, kDuckLevel, path->c_str());
    holdings_.hold_duck(handle);
    if (session_refusal_) {
        wait(0.6);  // one pass of the worker
    } else {
        facts.lowered = volume_when(kDuckLevel, kSessionWaitSeconds);
        poll_until(1, 0.05, [&] { return exists(*path); });
        facts.saved = saved_in(*path);
        second = watch_second_session(second_pid);
    }
    const bool wrote_file = exists(*path);
    holdings_.unduck(handle);
    // Ended once ka_unduck has given its session back, so that Windows
    // keeps no lowered volume for it.
    if (second_pid) host_.kill(*second_pid);
    const double ducked_for = now() - started;
    facts.file_removed = !exists(*path);
    if (sessions_refused(row)) {
        row.figures = "ka_duck ran " + fixed_text(ducked_for, 1) + " s, " +
                      (wrote_file ? "wrote a state file" : "wrote no state file") + ", ka_unduck " +
                      (facts.file_removed ? "left none" : "left the file");
        if (!facts.file_removed) fail(row, "ka_unduck left the state file");
        return add(std::move(row));
    }
    facts.after = child_volume();
    judge_duck(row, facts, "ka_unduck");
    judge_second_session(row, second);
    if (start_set && own_volume && host_.set_session_volume(output_->id, child_, static_cast<float>(*own_volume))) {
        child_session_ = own_volume;
    }
    add(std::move(row));
}

void Check::step_crash_recovery() {
    const auto path = ducking_state_path("crash-state.json");
    if (!path) return;
    CheckRow row = new_row();
    DuckFacts facts = facts_before_ducking();
    const auto ducker = start_child(row, {.args = {"duck", std::to_string(child_), "--level", fixed_text(kDuckLevel, 2),
                                                   "--seconds", "120", "--state", *path},
                                          .own_tree = false,
                                          .ducks = true,
                                          .sign = "ducking process"});
    if (!ducker) return add(std::move(row));
    const double started = now();
    if (session_refusal_) {
        wait(0.6);  // one pass of its worker
    } else {
        volume_when(kDuckLevel, kSessionWaitSeconds);
        poll_until(1, 0.05, [&] { return exists(*path); });
    }
    // Killed mid-duck, as a crash of the host would end it: nothing of it restores anything.
    const bool ended = host_.kill(*ducker);
    const double ran = now() - started;
    const bool left_file = exists(*path);
    row.figures = "ducking child pid " + std::to_string(*ducker) + " killed after " + fixed_text(ran, 1) + " s" +
                  (left_file ? ", left its state file" : ", left no state file");
    if (!ended) fail(row, "the ducking child did not end when killed");
    if (!session_refusal_) {
        facts.lowered = child_volume();
        facts.saved = saved_in(*path);
    }
    api_.recover(path->c_str());
    facts.file_removed = !exists(*path);
    if (sessions_refused(row)) {
        if (!ended) row.status = RowStatus::Fail;
        if (!facts.file_removed) fail(row, "ka_recover left the state file");
        return add(std::move(row));
    }
    facts.after = volume_when(facts.before, 1);
    judge_duck(row, facts, "ka_recover");
    add(std::move(row));
}

}  // namespace check_run
