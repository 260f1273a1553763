// The capture steps: one application's process tree, the microphone and
// speech into it.
#include "check/check_run.h"

namespace check_run {

void step_endpoints(Check& check);  // check_output_steps.cpp

// Opens the default input and leaves recording and judging it to pace_row. Each way out adds one
// row. Because the children are ended first, a step that runs after this one cannot count on the
// child that step_app_capture started.
void step_microphone(Check& check) {
    // Nothing of the children plays while the microphone records.
    check.clean_up();
    CheckRow row = check.new_row();
    bool has_default = false;
    for (const auto& e : check.lists_.inputs)
        if (e.is_default) {
            row.figures = e.name;
            has_default = true;
        }
    // Judged only on a listing step 1 could read.
    if (!has_default && check.passed(step_endpoints)) {
        row.status = RowStatus::Unavailable;
        row.error = "no microphone: no input is the default";
        return check.add(std::move(row));
    }
    // The null device stands for the default input. When step_endpoints did not pass, the list may
    // lack a default that does exist, so the open is tried all the same and its own error is what
    // gets reported.
    Check::Stream stream(check.holdings_, check.api_.open_capture(nullptr, 0));
    if (!stream) {
        check.open_failed(row, "ka_open_capture (default input)", check.error_text());
        return check.add(std::move(row));
    }
    check.pace_row(row, stream.get(), false, "microphone.wav");
    check.add(std::move(row));
}

// Plays two tones of different frequency, one in a child and one in this process, captures the
// child's application and hands judge_isolation the amplitude of each in what was heard. The child
// is kept in child_ and asked to play for 120 s, so it goes on after this step.
void step_app_capture(Check& check) {
    if (!check.output_) return check.add(check.skipped(check.no_output()));
    if (!check.output_still_there()) return;
    CheckRow row = check.new_row();
    const auto child =
        check.start_child(row, {.args = {"tone", "--hz", fixed_text(kChildHz, 0), "--seconds", "120", "--dbfs",
                                         fixed_text(kToneDbfs, 0), "--device", check.output_->id},
                                .own_tree = true,
                                .ducks = false,
                                .sign = "playing "});
    if (!child) return check.add(std::move(row));
    check.child_ = *child;
    row.figures = "child pid " + std::to_string(*child) + " plays " + fixed_text(kChildHz, 0) + " Hz, this process " +
                  fixed_text(kOwnHz, 0) + " Hz";
    // This process's own tone plays throughout: the capture must not hear it.
    Check::Stream own(check.holdings_, check.api_.open_render(check.output_->id.c_str()));
    if (!own) {
        check.open_failed(row, Capability::Render, "ka_open_render", check.error_text());
        return check.add(std::move(row));
    }
    // The 3 s of tone are written in one go. They outlast the 1.8 s capture by 1.2 s, which leaves
    // room for opening the application stream while the tone already plays.
    ToneGenerator own_tone(kOwnHz, kOwnHz, 3.0, from_dbfs(kToneDbfs));
    std::vector<float> own_samples(own_tone.total());
    own_tone.fill(own_samples.data(), own_samples.size());
    if (check.api_.write(own.get(), own_samples.data(), own_samples.size()) != 0) {
        fail(row, "ka_write: " + check.error_text());
        return check.add(std::move(row));
    }
    Check::Stream app(check.holdings_, check.api_.open_app(*child));
    if (!app) {
        check.open_failed(row, "ka_open_app", check.error_text());
        check.api_.clear(own.get());
        return check.add(std::move(row));
    }
    Check::Capture got = check.capture(app.get(), 1.8);
    check.api_.clear(own.get());
    app.close();
    // The samples are handed to keep before the error is looked at, so a capture that broke off
    // still passes on what it had recorded.
    check.keep("app-capture.wav", got.samples);
    if (!got.error.empty()) {
        fail(row, got.error);
        return check.add(std::move(row));
    }
    // At 48 samples per millisecond, 300 ms are 14400 samples; a full 1.8 s gives 86400, of which
    // 72000 are judged. The minimum keeps the skip within a shorter capture, so the subtraction on
    // the next line cannot wrap below zero.
    const size_t skip = std::min<size_t>(got.samples.size(), 14400);  // 300 ms for both streams to settle
    const std::span<const float> heard(got.samples.data() + skip, got.samples.size() - skip);
    // Half a second is the least that is judged: counting the skipped part, fewer than 38400
    // samples in all fail the row.
    if (heard.size() < 24000) {
        fail(row, "only " + std::to_string(got.samples.size()) + " samples arrived in 1.8 s");
        return check.add(std::move(row));
    }
    judge_isolation(row, amplitude_at(heard, kChildHz), amplitude_at(heard, kOwnHz), kToneDbfs);
    check.add(std::move(row));
}

void step_speech(Check& check) {
    if (!check.passed(step_microphone))
        return check.add(check.skipped("no microphone to speak into (" + check.see(step_microphone) + ")"));
    check.host_.discard_typed_keys();
    check.c_.err.write("check: press Enter, then speak into the microphone for " + fixed_text(kSpeechSeconds, 0) +
                       " s as you would to the translator (n to skip) ");
    std::optional<char> answer;
    // Enter goes on to record, n or the end of the input skips, and other keys are passed over.
    // The end of the input has to leave the loop because no key can follow it. Each wait is at
    // most 0.05 s, so stop_if_asked is reached about 20 times a second while nobody answers.
    while (!answer || (*answer != '\r' && *answer != 'n' && *answer != '\0')) {
        check.stop_if_asked();
        answer = check.host_.key(0.05);
        check.c_.clock.sleep(0);
    }
    check.c_.err.write("\n");
    if (*answer != '\r') return check.add(check.skipped("speech into the microphone: not answered"));
    CheckRow row = check.new_row();
    Check::Stream stream(check.holdings_, check.api_.open_capture(nullptr, 0));
    if (!stream) {
        check.open_failed(row, Capability::Microphone, "ka_open_capture (default input)", check.error_text());
        return check.add(std::move(row));
    }
    check.c_.err.write("check: speak now\n");
    Check::Capture got = check.capture(stream.get(), kSpeechSeconds);
    stream.close();
    check.keep("speech.wav", got.samples);
    if (!got.error.empty()) {
        fail(row, got.error);
        return check.add(std::move(row));
    }
    for (const auto& e : check.lists_.inputs)
        if (e.is_default) row.figures = e.name;
    judge_speech(row, got.samples);
    check.add(std::move(row));
}

}  // namespace check_run
