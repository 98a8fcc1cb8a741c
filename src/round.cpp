// The dictation round and its finish pipeline.
#include "round.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "api.h"
#include "auth.h"
#include "history.h"
#include "hud.h"
#include "i18n.h"
#include "log.h"
#include "opus_upload.h"
#include "paste.h"
#include "quota.h"
#include "platform/runtime.h"
#include "recording_cue_player.h"
#include "windows.h"

namespace vellamor {

using SteadyClock = std::chrono::steady_clock;

std::atomic<std::uint64_t> LAST_LIMIT_REFRESH{0};
std::atomic<std::uint64_t> LAST_CREDIT_REFRESH{0};

// ---- the microphone's failure ----

MicError classify_mic_error(std::string text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  MicErrorKind kind = lower.find("0x80070005") != std::string::npos ? MicErrorKind::AccessOff : MicErrorKind::Unavailable;
  return MicError{kind, std::move(text)};
}

std::string mic_error_detail(const MicError& error) {
  if (error.kind == MicErrorKind::ConsentPending) return "microphone consent prompt still open";
  return error.text;
}

std::string_view mic_error_key(MicErrorKind kind) {
  switch (kind) {
    case MicErrorKind::AccessOff: return "error.mic_access_off";
    case MicErrorKind::ConsentPending: return "error.mic_consent_pending";
    case MicErrorKind::Unavailable: break;
  }
  return "error.mic_unavailable";
}

// ---- round control ----

namespace {

// A refused press asks the service for the account data it lacked, at most once per gap, even
// when presses from several routes race. A clock behind the last refresh counts as no time past.
void refresh_account_at_most_every(std::atomic<std::uint64_t>& last_refresh, std::chrono::seconds gap,
                                   shell::App& app) {
  const std::uint64_t now = unix_now();
  std::uint64_t last = last_refresh.load();
  const std::uint64_t past = now >= last ? now - last : 0;
  if (past < static_cast<std::uint64_t>(gap.count())) return;
  if (!last_refresh.compare_exchange_strong(last, now)) return;
  notify_quota_changed(app);
}

}  // namespace

SteadyClock::duration answer_bound(const RoundTiming& timing) {
  return timing.before_upload + timing.upload.budget + timing.upload.reply_grace;
}

SteadyClock::duration older_answer_wait(const RoundTiming& timing) { return no_answer_wait(timing.upload, 0); }

namespace {

// The round's place in the order the texts go out, with the bounds of the waits for its answer.
PasteTurn take_paste_turn(std::uint64_t round, const RoundTiming& timing) {
  return PasteTurn(round, SteadyClock::now() + answer_bound(timing), older_answer_wait(timing));
}

}  // namespace

void start_round(shell::App& app, bool has_release_edge, const RoundTiming& timing) {
  // A refusal stays while the key is held; the release shortens it.
  auto refusal_hide = [&](std::chrono::seconds without_edge) {
    return has_release_edge ? timing.refusal_held : without_edge;
  };
  const auto session = auth::current_session();
  if (!session) {
    log_line("hotkey pressed while signed out");
    show_hud(app);
    set_phase(app, Phase::NotSignedIn, "");
    arm_hide_timer(app, refusal_hide(timing.signed_out));
    return;
  }
  const CreditCheck credits = credit_check(unix_now());
  if (credits.kind != CreditKind::MayRecord) {
    log_line("hotkey pressed with no credits left");
    show_hud(app);
    refuse_out_of_credits(app, credits, refusal_hide(timing.no_credits));
    // Credits the service restores reach no other path while every press is refused: without
    // this refresh dictation stayed blocked until a restart.
    refresh_account_at_most_every(LAST_CREDIT_REFRESH, timing.credit_refresh_gap, app);
    return;
  }
  const RecordingLimit limit = load_recording_limit();
  if (!limit.known || limit.seconds == 0) {
    show_hud(app);
    fail_round(app, t("error.limit_unknown"), "no recording limit from the server yet", refusal_hide(timing.failed));
    refresh_account_at_most_every(LAST_LIMIT_REFRESH, timing.limit_refresh_gap, app);
    return;
  }
  const std::uint32_t limit_secs = std::min(limit.seconds, kMaxRecordingSeconds);

  // Read before the Session lock: a slow Secret Service or disk would otherwise hold up
  // everything that takes the lock, the status window's poll and the close of a round among them.
  std::string target_language = load_settings().target_language;
  auto state = session_state(app);
  if (!state) return;
  std::optional<MicError> mic_error;
  std::uint64_t round = 0;
  {
    auto hold = state->lock();
    if (hold.broken() || hold->capture) return;
    // Opened under the lock: a second press from another route waits here and then finds the
    // capture present, so two presses never open two streams.
    auto capture = open_capture(limit_secs);
    if (!capture) {
      mic_error = classify_mic_error(std::move(capture).error());
    } else {
      hold->upload = start_stream_upload(*session, std::move(target_language), capture->state(), limit_secs,
                                         timing.upload);
      hold->capture = std::move(*capture);
      hold->started_at = SteadyClock::now();
      hold->reminder = spawn_reminder(*hold->started_at, limit_secs);
      hold->limit_secs = limit_secs;
      hold->release_edge = has_release_edge;
      round = ++hold->round;
    }
  }
  if (mic_error) {
    show_hud(app);
    fail_round(app, t(mic_error_key(mic_error->kind)), mic_error_detail(*mic_error), timing.failed);
    return;
  }
  spawn_round_watchdog(app, round, limit_secs, timing);
  log_line("listening");
  show_hud(app);
  set_phase(app, Phase::Listening, "");
}

void release_round(shell::App& app, const RoundTiming& timing) {
  const auto now = SteadyClock::now();
  auto state = session_state(app);
  if (!state) return;
  std::optional<std::pair<SteadyClock::time_point, std::uint64_t>> close;
  std::optional<std::chrono::seconds> refusal_hide;
  {
    auto hold = state->lock();
    if (hold.broken()) return;
    if (hold->capture) {
      if (!hold->started_at || hold->stop_at) return;
      const auto stop = std::min(*hold->started_at + std::chrono::seconds(hold->limit_secs), now + timing.release_tail);
      hold->stop_at = stop;
      hold->reminder.reset();
      hold->phase = Phase::Finishing;
      hold->detail.clear();
      ++hold->epoch;
      close.emplace(stop, hold->round);
    } else if (hold->phase == Phase::NotSignedIn) {
      refusal_hide = timing.signed_out;
    } else if (hold->phase == Phase::Failed) {
      refusal_hide = timing.failed;
    } else if (hold->phase == Phase::OutOfCredits) {
      refusal_hide = timing.no_credits;
    }
  }
  if (close) {
    rt::spawn(close_round_at(app, close->first, close->second, timing));
  } else if (refusal_hide) {
    log_line("refusal held until release");
    arm_hide_timer(app, *refusal_hide);
  }
}

asio::awaitable<void> close_round_at(shell::App app, SteadyClock::time_point stop_at, std::uint64_t round,
                                     RoundTiming timing) {
  const auto wait = stop_at - SteadyClock::now();
  if (wait > SteadyClock::duration::zero()) co_await rt::sleep(wait);
  // Measured at the wake, before any lock: a late line names the runtime's workers (busy or
  // blocked), a late capture line without it names a lock or the log.
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - stop_at);
  if (late > kLateCloseMargin)
    log_line("round close came " + std::to_string(late.count()) + " ms after its stop time");
  end_capture(app, round, timing);
}

void spawn_round_watchdog(shell::App& app, std::uint64_t round, std::uint32_t limit_secs, const RoundTiming& timing) {
  auto started = spawn_detached([app, round, limit_secs, timing] { round_watchdog(app, round, limit_secs, timing); });
  if (!started) log_line("round watchdog not started: " + started.error());
}

void round_watchdog(shell::App app, std::uint64_t round, std::uint32_t limit_secs, RoundTiming timing) {
  std::this_thread::sleep_for(std::chrono::seconds(limit_secs));
  auto state = session_state(app);
  if (!state) return;
  bool ours = false;
  {
    auto hold = state->lock();
    if (hold.broken()) return;
    ours = hold->capture && hold->round == round;
  }
  if (!ours) return;
  log_line("no release edge arrived; closing the round at the limit");
  end_capture(app, round, timing);
}

void end_capture(shell::App& app, std::uint64_t round, const RoundTiming& timing) {
  auto state = session_state(app);
  if (!state) return;
  std::optional<Capture> capture;
  std::optional<StreamUpload> upload;
  PasteTurn turn;
  {
    auto hold = state->lock();
    if (hold.broken() || !hold->capture || hold->round != round) return;
    // Under the lock that ends the capture: no newer round can start before this one has its turn,
    // so the turns follow the order the rounds were spoken in.
    turn = take_paste_turn(round, timing);
    hold->stop_at.reset();
    hold->phase = Phase::Working;
    hold->reminder.reset();
    capture.emplace(std::move(*hold->capture));
    hold->capture.reset();
    if (hold->upload) upload.emplace(std::move(*hold->upload));
    hold->upload.reset();
  }
  // The stream runs on until the finish pipeline stops it; the Session lock is released first.
  float peak = 0, level = 0;
  {
    auto c = capture->state()->lock();
    if (!c.broken()) {
      peak = c->peak;
      level = c->level;
    }
  }
  char line[96];
  std::snprintf(line, sizeof line, "capture peak=%.4f last_level=%.4f", static_cast<double>(peak),
                static_cast<double>(level));
  log_line(line);
  set_phase(app, Phase::Working, "");
  FinishInput input{std::move(*capture), std::move(upload), load_settings_checked(), round, peak, std::move(turn)};
  rt::spawn(finish_round(app, std::move(input), timing));
}

// ---- the finish pipeline ----

OneShotAudio one_shot_audio(std::vector<std::uint8_t> wav, bool opus, const std::string& request_id) {
  const auto start = SteadyClock::now();
  OneShotAudio out;
  std::string format = "wav";
  if (opus) {
    auto ogg = wav_to_ogg_opus(wav);
    if (ogg) {
      out.audio = std::make_shared<const std::vector<std::uint8_t>>(std::move(*ogg));
      out.file_name = "audio.opus";
      out.content_type = "audio/ogg";
      format = "opus";
    } else {
      log_line("polish.encode_failed request_id=" + request_id + " sending=wav error=" + ogg.error());
    }
  }
  if (!out.audio) {
    out.audio = std::make_shared<const std::vector<std::uint8_t>>(std::move(wav));
    out.file_name = "audio.wav";
    out.content_type = "audio/wav";
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  log_line("polish.encode request_id=" + request_id + " format=" + format + " bytes=" +
           std::to_string(out.audio->size()) + " ms=" + std::to_string(ms));
  return out;
}

namespace {

// What the pipeline's steps share; they run one after another, never at once.
struct Finish {
  shell::App app;
  FinishInput in;
  RoundTiming timing;
  LazyVadModel* vad = nullptr;
  std::optional<PolishRequest> request;  // the one-shot upload's
};

asio::awaitable<void> show_failure_when_idle(shell::App app, std::string text, std::chrono::seconds hide);

// Who has the status window as this round ends: this round (the latest), nobody (newer rounds
// are over and it is idle), or a newer round that records or still has its own outcome to show.
enum class WindowHolder : std::uint8_t { ThisRound, Nobody, NewerRound };

WindowHolder window_holder(const Finish& f) {
  auto state = session_state(f.app);
  if (!state) return WindowHolder::ThisRound;
  auto hold = state->lock();
  if (hold.broken() || hold->round == f.in.round) return WindowHolder::ThisRound;
  return hold->capture || hold->phase != Phase::Idle ? WindowHolder::NewerRound : WindowHolder::Nobody;
}

// Shows the status window for a failure: at once on the blocking pool, where the next text's keys
// wait for the window to be as it should; posted from a runtime worker (the finish's own failures),
// which never waits for the main loop.
void show_failure_window(shell::App& app) {
  if (rt::on_runtime_thread()) {
    app.post_to_main([app]() mutable { show_hud(app); });
    return;
  }
  show_hud(app);
}

// A round that ends without its text says so for the whole failure time. A newer round's window
// is left to it: its recording, its work, its own failure, and the end of its text, which would
// hide the card at once; the failure shows once that round is done. `window_shown`: the window
// is still up for this round (false once it was hidden for the paste's keys).
void fail(Finish& f, std::string_view key, std::string_view detail, bool window_shown = true) {
  switch (window_holder(f)) {
    case WindowHolder::ThisRound:
      fail_round(f.app, t(key), detail, f.timing.failed);
      if (!window_shown) show_failure_window(f.app);
      return;
    case WindowHolder::Nobody:
      // The newer rounds hid the window as they ended.
      fail_round(f.app, t(key), detail, f.timing.failed);
      show_failure_window(f.app);
      return;
    case WindowHolder::NewerRound:
      log_line(t(key) + ": " + std::string(detail));
      log_line("a newer round has the status window; this round's failure shows once it is done with it");
      rt::spawn(show_failure_when_idle(f.app, t(key), f.timing.failed));
      return;
  }
}

// The clip and its gates, then (without a stream) the one-shot request. False when the round
// was refused; the refusal is already shown and a stream abandoned.
bool prepare(Finish& f) {
  auto refuse = [&](std::string_view key, std::string_view detail) {
    f.in.upload.reset();
    f.in.turn.give_up();
    fail(f, key, detail);
    return false;
  };
  f.in.capture.drop();
  std::optional<std::string> record_error;
  std::vector<std::uint8_t> wav;
  Result<std::uint32_t> speech = 0u;
  {
    auto c = f.in.capture.state()->lock();
    if (c.broken()) {
      record_error = "capture lock";
    } else {
      auto mono = downmix(c->samples, c->channels);
      if (c->sample_rate != 16000 && !mono.empty()) mono = resample_all_16k(mono, c->sample_rate);
      speech = count_speech_ms(mono, *f.vad);
      auto encoded = encode_wav(trim_silence(mono));
      if (encoded) wav = std::move(*encoded);
      else record_error = std::move(encoded).error();
    }
  }
  f.in.capture = Capture{};
  if (record_error) return refuse("error.record_failed", *record_error);

  if (wav.size() <= 44) return refuse("error.no_audio", "empty clip");
  log_line("speech " + speech_result_text(speech));
  if (f.in.peak == 0.0f) return refuse("error.mic_unavailable", "all-zero capture");
  if (speech && *speech < 128) return refuse("error.no_audio", "no speech (" + std::to_string(*speech) + " ms)");
  auto session = auth::current_session();
  if (!session) return refuse("error.not_signed_in", "no session");
  if (f.in.upload) return true;

  log_line("uploading " + std::to_string(wav.size()) + " bytes");
  const std::string id = new_request_id();
  OneShotAudio audio = one_shot_audio(std::move(wav), UPLOAD_OPUS.load(), id);
  f.request = PolishRequest{api_url("/polish"), session->session_token, session->client_id, id,
                            f.in.settings.settings.target_language, std::move(audio.audio), std::move(audio.file_name),
                            std::move(audio.content_type), false};
  return true;
}

// A failed upload or a refusing answer. `token` is the one the request carried.
void service_error(Finish& f, const std::string& token, const ApiError& error) {
  const std::string detail =
      "code " + std::to_string(error.code) + " http " + std::to_string(error.status) + " " + error.message;
  if (error.kind == ErrorKind::Reauthenticate) {
    // Judged against the token the service refused: a session renewed meanwhile stays.
    if (!auth::end_session_if_current(f.app, token)) {
      fail(f, "error.retry_later", "session renewed mid-round");
      return;
    }
    rt::spawn(reopen_signin_later(f.app));
  } else if (error.kind == ErrorKind::QuotaExhausted) {
    mark_credits_exhausted();
    notify_quota_changed(f.app);
    log_line("out of credits: " + detail);
    refuse_out_of_credits(f.app, credit_check(unix_now()), f.timing.no_credits);
    return;
  }
  fail(f, error_key(error), detail);
}

// This round's capture has ended, so a capture present is a newer round's. Its talk key is down
// until its release edge (a toggle round has none, and holds no key); its limit or its abort
// takes the capture away.
struct NewerRoundHold {
  std::uint64_t round = 0;
  SteadyClock::time_point limit_at;  // its recording limit
  bool released = false;             // its release came: the capture ends a moment later
};

// The newer round's hold of its talk key, or none while no newer round records; `released` is
// set when its release has come and its capture is about to end.
std::optional<NewerRoundHold> newer_round_hold(const Finish& f) {
  auto state = session_state(f.app);
  if (!state) return std::nullopt;
  auto hold = state->lock();
  if (hold.broken() || !hold->capture || hold->round == f.in.round || !hold->release_edge || !hold->started_at)
    return std::nullopt;
  return NewerRoundHold{hold->round, *hold->started_at + std::chrono::seconds(hold->limit_secs),
                        hold->stop_at.has_value()};
}

bool newer_round_holds(const Finish& f) {
  auto hold = newer_round_hold(f);
  return hold && !hold->released;
}

// True once no newer round holds its talk key; false at its limit plus the usual bound for a
// held key. The log says what ended the wait.
bool wait_for_newer_round(const Finish& f) {
  const auto start = SteadyClock::now();
  std::optional<NewerRoundHold> last;
  for (auto hold = newer_round_hold(f); hold && !hold->released; hold = newer_round_hold(f)) {
    last = hold;
    if (SteadyClock::now() >= hold->limit_at + kPasteTiming.held_modifiers.bound) return false;
    std::this_thread::sleep_for(kPasteTiming.held_modifiers.poll);
  }
  const auto now = SteadyClock::now();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
  // A round whose capture went without a release was closed at its limit, or aborted before it.
  std::string why = "its talk key came up";
  if (last && !newer_round_hold(f)) why = now >= last->limit_at ? "its limit ended its recording" : "it was aborted";
  log_line("paste: waited " + std::to_string(waited.count()) + " ms for the newer round: " + why);
  return true;
}

// The paste of a round's text, in its turn. While a newer round holds its talk key, the keys would
// go into that round's grab (X11) or out combined with its keys: the text waits for its release,
// its limit or its abort. A key pressed again as the keys go out counts the same; any other
// failure is final (keys that may have gone out are never sent twice).
std::optional<PasteFailure> paste_in_turn(Finish& f, const std::string& text) {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    if (newer_round_holds(f)) {
      log_line("paste: a newer round holds the talk key; the text waits for its release");
      if (!wait_for_newer_round(f))
        return PasteFailure{"error.write_failed", "the talk key is still held for a newer round past its limit"};
    }
    hide_hud(f.app);
    auto failure = paste_text(text, kPasteTiming, kInjectionTiming, [&f] { return newer_round_holds(f); });
    if (!failure || !failure->newer_round || attempt == kAttempts) return failure;
    log_line("paste: " + failure->detail + "; the text waits for that round");
    // The server has seen the press, the round may not have started yet: it gets the usual bound
    // for a held key to do so; a press that starts no round (refused) is then a held key as any.
    const auto start = SteadyClock::now();
    while (!newer_round_holds(f) && native_talk_key_down() &&
           SteadyClock::now() - start < kPasteTiming.held_modifiers.bound)
      std::this_thread::sleep_for(kPasteTiming.held_modifiers.poll);
  }
}

// A failure of an older round while a newer round has the window: shown once that round's window
// is done with (the phase back to idle and nothing recording), so that it takes neither the
// window nor the hide timer of the newer round, and no newer text's end hides it at once.
asio::awaitable<void> show_failure_when_idle(shell::App app, std::string text, std::chrono::seconds hide) {
  const auto give_up = SteadyClock::now() + std::chrono::minutes(10);
  while (SteadyClock::now() < give_up) {
    bool idle = false;
    if (auto state = session_state(app)) {
      auto hold = state->lock();
      idle = hold.broken() || (!hold->capture && hold->phase == Phase::Idle);
    }
    if (idle) {
      set_phase(app, Phase::Failed, text);
      arm_hide_timer(app, hide);
      // Showing the window waits for the main loop: a runtime worker stuck there would hold up
      // the timers of the rounds, their close among them.
      auto show = [app]() mutable { show_hud(app); };
      (void)co_await rt::run_blocking(std::move(show));
      co_return;
    }
    co_await rt::sleep(std::chrono::milliseconds(100));
  }
  log_line("the failure of an older round was not shown: the newer rounds kept the window");
}

// The turn of this round's text: every older round's text goes out first, or that round gives its
// turn up, and a newer text whose paste runs ends first; a round past its bound is passed over,
// and the log says so.
void wait_for_older_rounds(const Finish& f) {
  const auto waited = f.in.turn.wait();
  for (const std::uint64_t round : waited.overdue_rounds) {
    const bool unanswered = std::ranges::find(waited.unanswered_rounds, round) != waited.unanswered_rounds.end();
    log_line("paste: round " + std::to_string(round) +
             (unanswered ? " has no answer yet; this text goes out before its text, which goes out when it comes"
                         : " is past the limits of its paste; this text goes out before its text"));
  }
  for (const std::uint64_t round : waited.overdue_pastes)
    log_line("paste: the paste of round " + std::to_string(round) + " is past its limits; this text goes out beside it");
  if (waited.waited.count() > 0)
    log_line("paste: waited " + std::to_string(waited.waited.count()) + " ms for the texts of older rounds");
}

void show_outcome(Finish& f, const std::optional<PasteFailure>& failure);

// The blocking tail: the paste, the history entry and the phase the round leaves.
void conclude(Finish& f, UploadResult result) {
  if (!result.polished) {
    f.in.turn.give_up();
    service_error(f, result.session_token, result.polished.error());
    return;
  }
  const Polished& polished = *result.polished;
  log_line("polished in " + std::to_string(polished.pipeline_latency_ms) + "ms, scenario=" + polished.scenario);
  Record record{new_request_id(), unix_now(), polished.polished_text, false};
  const std::uint64_t order = f.in.turn.number();
  std::optional<PasteFailure> failure;
  if (polished.polished_text.empty()) {
    f.in.turn.give_up();
    record.written = true;
    queue_history_record(std::move(record), f.in.settings, order);
    std::this_thread::sleep_for(f.timing.paste_settle);
    hide_hud(f.app);
  } else {
    // In the history before any wait (the settle, older rounds' texts, a newer round's key): a
    // program ended meanwhile still leaves the answered text there, as not written. The writes go
    // to the history's own thread, so that a file that hangs holds up no paste.
    const std::string id = record.id;
    queue_history_record(std::move(record), f.in.settings, order);
    f.in.turn.answered(SteadyClock::now() + f.timing.paste_turn_hold);
    std::this_thread::sleep_for(f.timing.paste_settle);
    wait_for_older_rounds(f);
    failure = paste_in_turn(f, polished.polished_text);
    if (!failure) queue_history_written(id);
  }
  // The next text goes out once this round has left the window as it should be (hidden, or shown
  // for a failure or for the newer round): showing it later could take the focus from the window
  // that the next keys go to. The history's write is not waited for.
  show_outcome(f, failure);
  f.in.turn.give_up();
}

// The phase and the window a round's text leaves behind: idle and hidden, a failure shown, or the
// window handed to a newer round.
void show_outcome(Finish& f, const std::optional<PasteFailure>& failure) {
  bool latest = true;
  bool newer_running = false;
  if (auto state = session_state(f.app)) {
    auto hold = state->lock();
    latest = hold.broken() || hold->round == f.in.round;
    // A newer round that already ended hid the window itself; showing it again would leave an
    // idle card on top until the next round.
    newer_running = !latest && (hold->capture || hold->phase != Phase::Idle);
  }
  if (failure) {
    // The window was hidden for the keys: without showing it again the failure would be set on a
    // window nobody sees, and the user would learn nothing of the lost text. While the user is
    // already speaking again, the failure card and its hide timer would take the newer round's
    // window away: the text stays in the history, marked as not written, and the failure shows
    // once the newer round is done with the window.
    if (newer_running) {
      log_line("a newer round is live; handing the status window back to it");
      show_hud(f.app);
    }
    fail(f, failure->key, failure->detail, false);
    return;
  }
  log_line("injection ok");
  notify_quota_changed(f.app);
  if (latest) {
    (void)settle_idle(f.app, f.in.round);
  } else if (newer_running) {
    log_line("a newer round is live; handing the status window back to it");
    show_hud(f.app);
  }
}

}  // namespace

asio::awaitable<void> finish_round(shell::App app, FinishInput input, RoundTiming timing, LazyVadModel* vad) {
  if (!input.turn.held()) input.turn = take_paste_turn(input.round, timing);
  auto f = std::make_shared<Finish>(Finish{app, std::move(input), timing, vad, std::nullopt});
  // The clip's work and the Secret Service read block: they run on the blocking pool.
  // A round's buffers lie in the heaps of the threads that did its steps; once it is over, their
  // freed pages go back rather than stay with each heap until the process ends.
  auto prepare_job = [f] {
    const bool go_on = prepare(*f);
    if (!go_on) return_free_memory();
    return go_on;
  };
  auto prepared = co_await rt::run_blocking(std::move(prepare_job));
  if (!prepared) {
    f->in.turn.give_up();
    fail(*f, "error.record_failed", prepared.error().text);
    co_return;
  }
  if (!*prepared) co_return;

  UploadResult result;
  PolishEventSink sink = log_polish_event;
  if (f->in.upload) {
    StreamUpload upload = std::move(*f->in.upload);
    f->in.upload.reset();
    result = co_await complete_stream_upload(std::move(upload), sink);
  } else {
    PolishRequest request = std::move(*f->request);
    const UploadTiming upload_timing = f->timing.upload;
    result = co_await upload_clip(upload_timing, std::move(request), sink);
  }
  // The pause, the paste (which may wait up to 20 s) and the history file: never on a runtime worker.
  auto conclude_job = [f, r = std::move(result)]() mutable {
    conclude(*f, std::move(r));
    return_free_memory();
  };
  auto concluded = co_await rt::run_blocking(std::move(conclude_job));
  if (!concluded) {
    f->in.turn.give_up();
    fail(*f, "error.write_failed", concluded.error().text);
  }
}

}  // namespace vellamor
