// The questions only an ear can answer, each a row of its own.
#include "check/check_run.h"

namespace check_run {

void Check::ask_tone_in_both_ears() {
    if (passed(&Check::step_round_trip)) return add(ask("Did you hear the 1000 Hz tone in both ears (or both speakers)?", 'n'));
    // Where this system cannot record the output, only the ear can judge it:
    // the tone plays again for the question.
    if (!output_ || status_of(&Check::step_round_trip) != RowStatus::Unavailable)
        return add(skipped("no tone was heard back (" + see(&Check::step_round_trip) + ")"));
    CheckRow row = new_row();
    Stream render(holdings_, api_.open_render(output_->id.c_str()));
    if (!render) {
        open_failed(row, Capability::Render, "ka_open_render", error_text());
        return add(std::move(row));
    }
    ToneGenerator tone(kToneHz, kToneHz, kEarToneSeconds, from_dbfs(kToneDbfs));
    std::vector<float> played(tone.total());
    tone.fill(played.data(), played.size());
    c_.err.write("check: this output cannot be recorded here, so only your ear can tell: a 1000 Hz tone plays now on " +
                 output_->name + "\n");
    if (api_.write(render.get(), played.data(), played.size()) != 0) {
        fail(row, "ka_write: " + error_text());
        return add(std::move(row));
    }
    float probe = 0;
    poll_until(kEarToneSeconds + 1, 0.05, [&] { return api_.queued(render.get()) == 0 || api_.write(render.get(), &probe, 0) != 0; });
    render.close();
    add(ask("Loopback is unavailable, so the check cannot hear it: did you hear the 1000 Hz tone just now in both ears "
            "(or both speakers)?",
            'n'));
}

void Check::ask_child_back_as_loud() {
    if (!passed(&Check::step_ducking) && !passed(&Check::step_crash_recovery))
        return add(skipped("nothing was lowered and put back (see steps " + std::to_string(step_number(&Check::step_ducking)) +
                           " and " + std::to_string(step_number(&Check::step_crash_recovery)) + ")"));
    add(ask("Did the child's tone come back as loud as before?", 'n'));
}

void Check::ask_nothing_playing() {
    // Everything the check started has ended by now.
    clean_up();
    add(ask("Is anything still playing?", 'y'));
}

}  // namespace check_run
