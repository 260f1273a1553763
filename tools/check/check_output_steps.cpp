// The output steps: the endpoints, the round trip by loopback, the silent
// loopback's pace and the change of the default output.
#include "check/check_run.h"

namespace check_run {

// Later steps build on what this one leaves behind: check.lists_ is filled by judge_endpoints, and
// check.output_ is set only when that verdict is Pass. The round trip and the silent loopback skip
// themselves while check.output_ is empty. A row that did not pass still gets the system and
// version facts, so it shows what the check ran on.
void step_endpoints(Check& check) {
    char* outputs = check.api_.devices(1);
    // The error text is fetched straight after each list call, so the second call has no chance to
    // replace the first one's message.
    const std::string outputs_error = outputs ? "" : check.error_text();
    char* inputs = check.api_.devices(0);
    const std::string inputs_error = inputs ? "" : check.error_text();
    const std::string outputs_json = check.take(outputs), inputs_json = check.take(inputs);
    if (!outputs || !inputs) {
        CheckRow row = check.new_row();
        // When both lists failed, the row names the outputs call and its error; the inputs error
        // is used only if the outputs were listed.
        check.open_failed(row, outputs ? "ka_devices(0)" : "ka_devices(1)", outputs ? inputs_error : outputs_error);
        check.add(std::move(row));
        return;
    }
    CheckRow row = judge_endpoints(outputs_json, inputs_json, check.command_.device_id, check.lists_);
    row.step = check.step_->number;
    row.name = check.step_->name;
    if (row.status == RowStatus::Pass) check.output_ = output_to_check(check.lists_, check.command_.device_id);
    // What the check ran on goes with the rows, also in the JSON.
    row.figures = system_text(check.system_) + "; " + row.figures;
    row.counts.push_back({"windows_major", check.system_.major});
    row.counts.push_back({"windows_minor", check.system_.minor});
    row.counts.push_back({"windows_build", check.system_.build});
    row.flags.push_back({"wine", !check.system_.wine.empty()});
    row.texts.push_back(
        {"wine_version", check.system_.wine.empty() ? std::nullopt : std::optional(check.system_.wine)});
    row.texts.push_back({"tool_version", check.versions_.tool});
    row.texts.push_back({"dll_version", check.versions_.library});
    row.texts.push_back({"tool_build", check.versions_.tool_build});
    row.texts.push_back({"dll_build", check.versions_.library_build});
    if (check.output_) row.texts.push_back({"output_id", check.output_->id});
    // What kind of output and input these are, read with the check's own calls.
    if (check.output_)
        describe_endpoint(row, "output", check.output_->name, check.host_.endpoint_facts(check.output_->id));
    if (row.status == RowStatus::Pass) {
        // Only the default input is described. Without one, the row gets a placeholder name with
        // empty facts and no input_id.
        const auto input = std::find_if(check.lists_.inputs.begin(), check.lists_.inputs.end(),
                                        [](const auto& e) { return e.is_default; });
        if (input != check.lists_.inputs.end()) {
            describe_endpoint(row, "input", input->name, check.host_.endpoint_facts(input->id));
            row.texts.push_back({"input_id", input->id});
        } else
            describe_endpoint(row, "input", "(no input is the default)", {});
    }
    check.add(std::move(row));
}

// Plays a tone on the chosen output while recording that same output, then judges the recording
// from the point where the tone was written. The capture has to be running before the render
// stream is written to, because the write is located by counting captured samples.
void step_round_trip(Check& check) {
    if (!check.output_) return check.add(check.skipped(check.no_output()));
    if (!check.output_still_there()) return;
    CheckRow row = check.new_row();
    Check::Stream capture_stream(check.holdings_, nullptr);
    if (!check.hear_output(*check.output_, capture_stream, row)) return check.add(std::move(row));
    Check::Stream render(check.holdings_, check.api_.open_render(check.output_->id.c_str()));
    if (!render) {
        check.open_failed(row, Capability::Render, "ka_open_render", check.error_text());
        return check.add(std::move(row));
    }
    // The capture settles first; the first write is then placed on the capture's own count.
    Check::Capture settled = check.capture(capture_stream.get(), 0.2);
    if (!settled.error.empty()) {
        fail(row, settled.error);
        return check.add(std::move(row));
    }
    ToneGenerator tone(kToneHz, kToneHz, kToneSeconds, from_dbfs(kToneDbfs));
    std::vector<float> played(tone.total());
    tone.fill(played.data(), played.size());
    // Index in the joined recording at which the tone is written: samples already read plus those
    // captured but still queued. With 9600 read and 480 queued it is 10080. It must be taken right
    // before the write, since samples arriving in between would count as delay.
    const size_t written_at = settled.samples.size() + check.api_.queued(capture_stream.get());
    if (check.api_.write(render.get(), played.data(), played.size()) != 0) {
        fail(row, "ka_write: " + check.error_text());
        return check.add(std::move(row));
    }
    std::string write_error;
    // Recording goes on for the tone's length plus the largest delay accepted and a margin. The
    // callback meanwhile writes zero samples to the render stream, which adds no sound but reveals
    // a stream that has failed; only the first error text is kept.
    Check::Capture rest = check.capture(capture_stream.get(), kToneSeconds + kMaxDelay + 0.2, [&] {
        float probe = 0;
        if (write_error.empty() && check.api_.write(render.get(), &probe, 0) != 0)
            write_error = "ka_write: " + check.error_text();
    });
    render.close();
    capture_stream.close();
    // Both captures are joined into one recording because written_at counts from the start of the
    // first. It is handed to keep before the errors are looked at, so a failed run passes its
    // recording on too.
    std::vector<float> recorded = std::move(settled.samples);
    recorded.insert(recorded.end(), rest.samples.begin(), rest.samples.end());
    check.keep("round-trip.wav", recorded);
    if (!rest.error.empty()) fail(row, rest.error);
    if (!write_error.empty()) fail(row, write_error);
    if (row.status != RowStatus::Pass) return check.add(std::move(row));
    // The clamp keeps the span inside the recording if fewer samples came than were counted as
    // queued: written_at 10080 with 9000 recorded gives offset 9000 and length 0, not a read past
    // the end.
    const std::span<const float> after(recorded.data() + std::min(written_at, recorded.size()),
                                       recorded.size() - std::min(written_at, recorded.size()));
    judge_round_trip(row, after, kToneHz, kToneDbfs, check.host_.master_volume(check.output_->id));
    check.add(std::move(row));
}

// Opens the loopback without a render stream of its own, so the step itself puts no sound on the
// output, and leaves the measuring to pace_row.
void step_silent_loopback(Check& check) {
    if (!check.output_) return check.add(check.skipped(check.no_output()));
    if (!check.output_still_there()) return;
    CheckRow row = check.new_row();
    row.figures = "loopback of " + check.output_->name;
    Check::Stream stream(check.holdings_, check.api_.open_capture(check.output_->id.c_str(), 1));
    if (!stream) {
        check.open_failed(row, "ka_open_capture (loopback)", check.error_text());
        return check.add(std::move(row));
    }
    check.pace_row(row, stream.get(), true, "silent-loopback.wav");
    check.add(std::move(row));
}

// Keeps a stream on the default output fed with silence while a person changes the default, and
// notes two moments: when the listed default differs and when the stream fails. The verdict rests
// on the time between them.
void step_default_change(Check& check) {
    // The children have done their part: nothing of them plays while a person changes the default.
    check.clean_up();
    CheckRow row = check.new_row();
    if (check.lists_.outputs.size() < 2) {
        row.status = RowStatus::Unavailable;
        row.error = "one output";
        return check.add(std::move(row));
    }
    // Gives three kinds of answer: nothing when the list call fails, an empty string when no
    // output is the default, otherwise the default's id. It parses into a list of its own, with
    // "[]" for the inputs and the verdict ignored, so check.lists_ stays as the endpoints step
    // left it.
    const auto default_id = [&check]() -> std::optional<std::string> {
        char* json = check.api_.devices(1);
        if (!json) return std::nullopt;
        EndpointLists now_lists;
        (void)judge_endpoints(check.take(json), "[]", "", now_lists);
        for (const auto& e : now_lists.outputs)
            if (e.is_default) return e.id;
        return std::string();
    };
    const auto first_default = default_id();
    Check::Stream stream(check.holdings_, check.api_.open_render(nullptr));
    if (!stream) {
        check.open_failed(row, "ka_open_render (default output)", check.error_text());
        return check.add(std::move(row));
    }
    // Drops keys typed earlier, so an old Enter does not skip the step before the person has read
    // the request.
    check.host_.discard_typed_keys();
    check.c_.err.write("check: make another output the default in the system's sound settings now (waiting up to " +
                       fixed_text(kDefaultChangeWait, 0) + " s; Enter skips this step)\n");
    std::optional<double> switched_at, failed_at;
    std::string failure_text;
    double last_look = -1;
    bool skipped_by_enter = false;
    std::vector<float> silence(2400, 0.0f);
    check.poll_until(kDefaultChangeWait, 0.02, [&] {
        const double t = check.now();
        // Enter before the switch skips the step; other keys are passed over.
        if (!switched_at && check.host_.key(0) == '\r') {
            skipped_by_enter = true;
            return true;
        }
        if (!failed_at) {
            // Silence is added only while fewer than 4800 samples are queued, so a write leaves
            // less than 7200. At 3000 queued the block of 2400 goes in; at 5000 a write of zero
            // samples still tests the stream.
            const bool feed = check.api_.queued(stream.get()) < 4800;
            if (check.api_.write(stream.get(), silence.data(), feed ? silence.size() : 0) != 0) {
                failed_at = t;
                failure_text = check.error_text();
            }
        }
        // The outputs are listed at most every 0.1 s, although the loop turns every 0.02 s.
        if (!switched_at && t - last_look >= 0.1) {
            last_look = t;
            const auto id = default_id();
            // A list call that failed is not taken for a switch; both ids must be known and
            // differ.
            if (id && first_default && *id != *first_default) switched_at = t;
        }
        // Ends once both moments are known, or when the stream failed and no switch followed
        // within kDefaultChangeDelay. A switch without a failure keeps polling until the whole
        // wait is over, and the judge then gets no time.
        return (failed_at && switched_at) || (failed_at && t - *failed_at > kDefaultChangeDelay);
    });
    stream.close();
    if (skipped_by_enter) {
        row.status = RowStatus::Skipped;
        row.error = "skipped with Enter";
        return check.add(std::move(row));
    }
    if (!switched_at && !failed_at) {
        fail(row, "the default output did not change within " + fixed_text(kDefaultChangeWait, 0) + " s");
    } else if (!switched_at) {
        fail(row, "the stream failed with \"" + failure_text + "\" while the default output stayed the same");
    } else {
        std::optional<double> after;
        // The switch is seen only at the next look, so the failure can be noted first: failed at
        // 5.02 and switched at 5.10 gives -0.08, which counts as 0.
        if (failed_at) after = std::max(0.0, *failed_at - *switched_at);
        judge_default_change(row, after, failure_text);
    }
    const std::string first_name = check.default_name(first_default);
    check.add(std::move(row));
    if (switched_at) {
        check.c_.err.write("check: set the default output back" +
                           (first_name.empty() ? std::string() : " to " + first_name) +
                           " in the system's sound settings\n");
    }
}

// Looks the id up in the lists from the endpoints step. An unknown or unlisted id gives an empty
// name, and the request to set the output back then leaves the name out.
std::string Check::default_name(const std::optional<std::string>& id) const {
    if (!id) return "";
    for (const auto& e : lists_.outputs)
        if (e.id == *id) return e.name;
    return "";
}

}  // namespace check_run
