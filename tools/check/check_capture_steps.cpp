// The capture steps: one application's process tree, the microphone and
// speech into it.
#include "check/check_run.h"

namespace check_run {

void Check::step_microphone() {
    // Nothing of the children plays while the microphone records.
    clean_up();
    CheckRow row = new_row();
    bool has_default = false;
    for (const auto& e : lists_.inputs)
        if (e.is_default) {
            row.figures = e.name;
            has_default = true;
        }
    // Judged only on a listing step 1 could read.
    if (!has_default && passed(&Check::step_endpoints)) {
        row.status = RowStatus::Unavailable;
        row.error = "no microphone: no input is the default";
        return add(std::move(row));
    }
    Stream stream(holdings_, api_.open_capture(nullptr, 0));
    if (!stream) {
        open_failed(row, "ka_open_capture (default input)", error_text());
        return add(std::move(row));
    }
    pace_row(row, stream.get(), false, "microphone.wav");
    add(std::move(row));
}

void Check::step_app_capture() {
    if (!output_) return add(skipped(no_output()));
    if (!output_still_there()) return;
    CheckRow row = new_row();
    const auto child = start_child(row, {.args = {"tone", "--hz", fixed_text(kChildHz, 0), "--seconds", "120", "--dbfs",
                                                  fixed_text(kToneDbfs, 0), "--device", output_->id},
                                         .own_tree = true,
                                         .ducks = false,
                                         .sign = "playing "});
    if (!child) return add(std::move(row));
    child_ = *child;
    row.figures = "child pid " + std::to_string(*child) + " plays " + fixed_text(kChildHz, 0) + " Hz, this process " +
                  fixed_text(kOwnHz, 0) + " Hz";
    // This process's own tone plays throughout: the capture must not hear it.
    Stream own(holdings_, api_.open_render(output_->id.c_str()));
    if (!own) {
        open_failed(row, Capability::Render, "ka_open_render", error_text());
        return add(std::move(row));
    }
    ToneGenerator own_tone(kOwnHz, kOwnHz, 3.0, from_dbfs(kToneDbfs));
    std::vector<float> own_samples(own_tone.total());
    own_tone.fill(own_samples.data(), own_samples.size());
    if (api_.write(own.get(), own_samples.data(), own_samples.size()) != 0) {
        fail(row, "ka_write: " + error_text());
        return add(std::move(row));
    }
    Stream app(holdings_, api_.open_app(*child));
    if (!app) {
        open_failed(row, "ka_open_app", error_text());
        api_.clear(own.get());
        return add(std::move(row));
    }
    Capture got = capture(app.get(), 1.8);
    api_.clear(own.get());
    app.close();
    keep("app-capture.wav", got.samples);
    if (!got.error.empty()) {
        fail(row, got.error);
        return add(std::move(row));
    }
    const size_t skip = std::min<size_t>(got.samples.size(), 14400);  // 300 ms for both streams to settle
    const std::span<const float> heard(got.samples.data() + skip, got.samples.size() - skip);
    if (heard.size() < 24000) {
        fail(row, "only " + std::to_string(got.samples.size()) + " samples arrived in 1.8 s");
        return add(std::move(row));
    }
    judge_isolation(row, amplitude_at(heard, kChildHz), amplitude_at(heard, kOwnHz), kToneDbfs);
    add(std::move(row));
}

void Check::step_speech() {
    if (!passed(&Check::step_microphone)) return add(skipped("no microphone to speak into (" + see(&Check::step_microphone) + ")"));
    host_.discard_typed_keys();
    c_.err.write("check: press Enter, then speak into the microphone for " + fixed_text(kSpeechSeconds, 0) +
                 " s as you would to the translator (n to skip) ");
    std::optional<char> answer;
    while (!answer || (*answer != '\r' && *answer != 'n' && *answer != '\0')) {
        stop_if_asked();
        answer = host_.key(0.05);
        c_.clock.sleep(0);
    }
    c_.err.write("\n");
    if (*answer != '\r') return add(skipped("speech into the microphone: not answered"));
    CheckRow row = new_row();
    Stream stream(holdings_, api_.open_capture(nullptr, 0));
    if (!stream) {
        open_failed(row, Capability::Microphone, "ka_open_capture (default input)", error_text());
        return add(std::move(row));
    }
    c_.err.write("check: speak now\n");
    Capture got = capture(stream.get(), kSpeechSeconds);
    stream.close();
    keep("speech.wav", got.samples);
    if (!got.error.empty()) {
        fail(row, got.error);
        return add(std::move(row));
    }
    for (const auto& e : lists_.inputs)
        if (e.is_default) row.figures = e.name;
    judge_speech(row, got.samples);
    add(std::move(row));
}

}  // namespace check_run
