// The questions only an ear can answer, each a row of its own.
#include "check/check_run.h"

namespace check_run {

// check_output_steps.cpp
void step_round_trip(Check& check);
// check_session_steps.cpp
void step_ducking(Check& check);
void step_crash_recovery(Check& check);

// Takes one of three ways by the round trip's result: passed asks about the tone already played,
// Unavailable with a chosen output plays it again here, and anything else skips the question.
void ask_tone_in_both_ears(Check& check) {
    if (check.passed(step_round_trip))
        return check.add(check.ask("Did you hear the 1000 Hz tone in both ears (or both speakers)?", 'n'));
    // Where this system cannot record the output, only the ear can judge it:
    // the tone plays again for the question.
    if (!check.output_ || check.status_of(step_round_trip) != RowStatus::Unavailable)
        return check.add(check.skipped("no tone was heard back (" + check.see(step_round_trip) + ")"));
    CheckRow row = check.new_row();
    Check::Stream render(check.holdings_, check.api_.open_render(check.output_->id.c_str()));
    if (!render) {
        check.open_failed(row, Capability::Render, "ka_open_render", check.error_text());
        return check.add(std::move(row));
    }
    ToneGenerator tone(kToneHz, kToneHz, kEarToneSeconds, from_dbfs(kToneDbfs));
    std::vector<float> played(tone.total());
    tone.fill(played.data(), played.size());
    check.c_.err.write(
        "check: this output cannot be recorded here, so only your ear can tell: a 1000 Hz tone plays now on " +
        check.output_->name + "\n");
    if (check.api_.write(render.get(), played.data(), played.size()) != 0) {
        fail(row, "ka_write: " + check.error_text());
        return check.add(std::move(row));
    }
    float probe = 0;
    // Waits until the queue is empty, at most one second longer than the tone. A failing write of
    // zero samples also ends the wait, and the question is asked all the same.
    check.poll_until(kEarToneSeconds + 1, 0.05, [&] {
        return check.api_.queued(render.get()) == 0 || check.api_.write(render.get(), &probe, 0) != 0;
    });
    render.close();
    check.add(check.ask(
        "Loopback is unavailable, so the check cannot hear it: did you hear the 1000 Hz tone just now in both ears "
        "(or both speakers)?",
        'n'));
}

// One passed step out of ducking and crash recovery is enough to ask; the question is skipped only
// when neither passed, and the row then points to both.
void ask_child_back_as_loud(Check& check) {
    if (!check.passed(step_ducking) && !check.passed(step_crash_recovery))
        return check.add(check.skipped("nothing was lowered and put back (see steps " +
                                       std::to_string(check.step_number(step_ducking)) + " and " +
                                       std::to_string(check.step_number(step_crash_recovery)) + ")"));
    check.add(check.ask("Did the child's tone come back as loud as before?", 'n'));
}

void ask_nothing_playing(Check& check) {
    // Everything the check started has ended by now.
    check.clean_up();
    // The letter is 'y' here and 'n' in the other questions: in each case it is the answer that
    // tells of trouble, so a reworded question may need the other letter.
    check.add(check.ask("Is anything still playing?", 'y'));
}

}  // namespace check_run
