/*
 * Finds a PCM's default configuration and runs capture and playback streams, each on its own
 * worker thread. build() opens and configures the PCM, sizes a buffer for one period and creates
 * an eventfd. start() then launches the worker, which polls the PCM's descriptors together with
 * that eventfd and passes audio through the callbacks. Stopping needs a fixed order: the stop
 * flag, the write to the eventfd, the join, and only then the closing of the PCM. A worker that
 * hits an error it cannot recover from reports it and idles until the stream is dropped.
 */
#include "platform/alsa.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace vellamor::alsa {
namespace {

// The table is used both ways: default_config() walks it in order to choose a format, and
// to_alsa() searches it for the ALSA name of one of ours.
struct FormatEntry {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};

// Preference order of the default configuration rule.
constexpr std::array<FormatEntry, 8> kFormats{{
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
    {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
    {SND_PCM_FORMAT_S32_LE, SampleFormat::I32},
    {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64},
    {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},
    {SND_PCM_FORMAT_U32_LE, SampleFormat::U32},
    {SND_PCM_FORMAT_S8, SampleFormat::I8},
    {SND_PCM_FORMAT_U8, SampleFormat::U8},
}};

// I64 and U64 have no row in kFormats, so a playback stream asking for them fails here, before
// build() opens the device.
Result<snd_pcm_format_t> to_alsa(SampleFormat f) {
  for (const auto& e : kFormats)
    if (e.ours == f) return e.alsa;
  return fail("sample format " + std::string(format_name(f)) + ": not available in ALSA");
}

std::string alsa_error(std::string_view step, int rc) { return std::string(step) + ": " + snd_strerror(rc); }

// unique_ptr calls its deleter only on a non-null pointer, so each early return after a successful
// open closes the PCM and a failed open closes nothing.
struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
struct SwParamsFree {
  void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};

// The handle stays non-blocking after the open, so reads and writes return -EAGAIN instead of
// waiting. That is why the worker polls before it moves audio.
Result<PcmPtr> open_pcm(const std::string& device, snd_pcm_stream_t dir) {
  snd_pcm_t* raw = nullptr;
  // Non-blocking open: a device held by somebody else fails at once with EBUSY.
  int rc = snd_pcm_open(&raw, device.c_str(), dir, SND_PCM_NONBLOCK);
  if (rc < 0) return fail(alsa_error("open PCM " + device, rc));
  return PcmPtr(raw);
}

// `hw` is a configuration space that each set call narrows, so the order format, channels, rate
// decides the outcome: every test sees only what the earlier choices left. Nothing is applied to
// the device, and build() later sets up a PCM of its own.
Result<StreamConfig> default_config(const std::string& device, snd_pcm_stream_t dir) {
  PcmPtr pcm = TRY(open_pcm(device, dir));
  snd_pcm_hw_params_t* raw = nullptr;
  if (int rc = snd_pcm_hw_params_malloc(&raw); rc < 0) return fail(alsa_error("hw params", rc));
  std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(raw);
  if (int rc = snd_pcm_hw_params_any(pcm.get(), hw.get()); rc < 0) return fail(alsa_error("configuration space", rc));

  StreamConfig config;
  bool found = false;
  for (const auto& e : kFormats) {
    if (snd_pcm_hw_params_test_format(pcm.get(), hw.get(), e.alsa) == 0) {
      snd_pcm_hw_params_set_format(pcm.get(), hw.get(), e.alsa);
      config.format = e.ours;
      found = true;
      break;
    }
  }
  if (!found) return fail("no supported sample format on " + device);

  // One channel is tried first. When it is refused, the smallest count left after the format
  // choice is used: a device allowing 2 to 8 channels gives 2.
  unsigned channels = 1;
  if (snd_pcm_hw_params_test_channels(pcm.get(), hw.get(), 1) != 0) {
    if (int rc = snd_pcm_hw_params_get_channels_min(hw.get(), &channels); rc < 0)
      return fail(alsa_error("channel count", rc));
    if (channels == 0) channels = 1;
  }
  if (int rc = snd_pcm_hw_params_set_channels(pcm.get(), hw.get(), channels); rc < 0)
    return fail(alsa_error("channel count", rc));
  // StreamConfig keeps the count in 16 bits; without this test the cast would turn 65537 channels
  // into 1.
  if (channels > 0xFFFF) return fail("channel count: " + std::to_string(channels) + " is too many");
  config.channels = static_cast<std::uint16_t>(channels);

  unsigned rate = 0;
  if (snd_pcm_hw_params_test_rate(pcm.get(), hw.get(), 48000, 0) == 0) {
    rate = 48000;
  } else if (snd_pcm_hw_params_test_rate(pcm.get(), hw.get(), 44100, 0) == 0) {
    rate = 44100;
  } else {
    // The call writes the granted rate back into `rate`: on a device that allows only 8000 to
    // 16000 Hz, the 48000 becomes 16000.
    rate = 48000;
    int dir_near = 0;
    if (int rc = snd_pcm_hw_params_set_rate_near(pcm.get(), hw.get(), &rate, &dir_near); rc < 0)
      return fail(alsa_error("sample rate", rc));
  }
  config.sample_rate = rate;
  return config;
}

enum class Kind { capture, playback };

}  // namespace

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "S8";
    case SampleFormat::U8: return "U8";
    case SampleFormat::I16: return "S16_LE";
    case SampleFormat::U16: return "U16_LE";
    case SampleFormat::I32: return "S32_LE";
    case SampleFormat::U32: return "U32_LE";
    case SampleFormat::I64: return "S64_LE";
    case SampleFormat::U64: return "U64_LE";
    case SampleFormat::F32: return "FLOAT_LE";
    case SampleFormat::F64: return "FLOAT64_LE";
  }
  return "unknown";
}

// The final return is reached only by a value outside the enumeration, which then counts as 0
// bytes.
std::size_t bytes_per_sample(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 0;
}

Result<StreamConfig> default_input_config(const std::string& device) {
  return default_config(device, SND_PCM_STREAM_CAPTURE);
}

Result<StreamConfig> default_output_config(const std::string& device) {
  return default_config(device, SND_PCM_STREAM_PLAYBACK);
}

// The worker uses this object through a raw pointer. Its address does not change when the owning
// Stream is moved, so a running stream can be moved. The callbacks, period and configuration are
// set before start() and not changed while the worker runs.
struct Stream::Impl {
  Kind kind = Kind::capture;
  PcmPtr pcm;
  StreamConfig config;
  snd_pcm_uframes_t period = 0;
  InputCallback on_input;
  OutputCallback on_output;
  ErrorCallback on_error;
  // Stays -1 until the last step of build(), so an Impl discarded after an earlier failure has no
  // eventfd to close.
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::thread worker;
  std::vector<unsigned char> buffer;

  // halt() has to come first: the worker polls wake_fd, so the descriptor may be closed only after
  // the join.
  ~Impl() {
    halt();
    if (wake_fd >= 0) close(wake_fd);
  }

  // A second call finds neither a joinable worker nor a PCM and does nothing; Stream::drop()
  // relies on this, since its reset runs the destructor as well. It must not be called from a
  // callback, because the worker would then join itself.
  void halt() {
    if (worker.joinable()) {
      // The flag is set before the write, so a worker woken by the eventfd finds it true. The
      // worker never reads the eventfd, which therefore stays readable and ends any later poll at
      // once.
      stop.store(true);
      std::uint64_t one = 1;
      ssize_t ignored = write(wake_fd, &one, sizeof one);
      (void)ignored;
      worker.join();
    }
    // The worker uses the PCM without a lock, so the PCM is closed only after the join.
    if (pcm) {
      snd_pcm_drop(pcm.get());
      pcm.reset();
    }
  }

  void report(std::string_view message) {
    if (on_error) on_error(message);
  }

  // Brings the PCM back after an xrun or a suspend. False when it cannot be recovered.
  bool recover(int rc) {
    if (rc == -EPIPE)
      report(kind == Kind::capture ? "overrun: samples were lost" : "underrun: the device ran out of samples");
    else if (rc != -ESTRPIPE) {
      report(snd_strerror(rc));
      return false;
    }
    // The last argument asks libasound to print no message of its own.
    int r = snd_pcm_recover(pcm.get(), rc, 1);
    if (r < 0) {
      report(alsa_error("recover", r));
      return false;
    }
    // After an overrun the PCM is prepared but not running, so capture must be started again.
    // -EBADFD means the PCM was not in a state to be started, as when a resume already set it
    // running, and is accepted. Playback needs no start: it begins again when the buffer reaches
    // its start threshold.
    if (kind == Kind::capture) {
      r = snd_pcm_start(pcm.get());
      if (r < 0 && r != -EBADFD) {
        report(alsa_error("restart", r));
        return false;
      }
    }
    return true;
  }

  // The worker's body; a callback that throws ends the stream's work instead of the process.
  void run_guarded() {
    try {
      run();
    } catch (const std::exception& e) {
      report(std::string("audio callback failed: ") + e.what());
      wait_for_stop();
    } catch (...) {
      report("audio callback failed");
      wait_for_stop();
    }
  }

  // In the outer loop, `continue` returns to polling after something passing, and `break` ends the
  // work, on a stop or an error that cannot be recovered, and leads to wait_for_stop().
  void run() {
    int count = snd_pcm_poll_descriptors_count(pcm.get());
    if (count < 0) count = 0;
    // One slot more than the PCM needs: with 2 PCM descriptors they take slots 0 and 1 and the
    // eventfd slot 2, so the first `count` entries can be given to libasound alone.
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    if (count > 0) {
      int got = snd_pcm_poll_descriptors(pcm.get(), fds.data(), static_cast<unsigned>(count));
      if (got < 0) {
        report(alsa_error("poll descriptors", got));
        wait_for_stop();
        return;
      }
      count = got;
    }
    pollfd& wake = fds[static_cast<std::size_t>(count)];
    wake = {wake_fd, POLLIN, 0};

    while (!stop.load(std::memory_order_relaxed)) {
      for (auto& p : fds) p.revents = 0;
      // The limit of 1000 ms makes the worker look at `stop` about once a second even when no
      // descriptor becomes ready.
      int n = poll(fds.data(), static_cast<nfds_t>(count + 1), 1000);
      if (n < 0) {
        if (errno == EINTR) continue;
        report(std::string("poll: ") + std::strerror(errno));
        break;
      }
      if (wake.revents || stop.load(std::memory_order_relaxed)) break;
      if (n == 0) continue;
      // The raw poll bits of a PCM need not have their usual meaning, since a plugin may wait on
      // other events; libasound translates them into `revents`.
      unsigned short revents = 0;
      if (count > 0) {
        int rc = snd_pcm_poll_descriptors_revents(pcm.get(), fds.data(), static_cast<unsigned>(count), &revents);
        if (rc < 0) {
          report(alsa_error("poll events", rc));
          break;
        }
      }
      // POLLERR carries no error code, so the PCM's state supplies one. Any state but XRUN and
      // SUSPENDED becomes -EIO, which recover() refuses.
      if (revents & POLLERR) {
        snd_pcm_state_t st = snd_pcm_state(pcm.get());
        int code = st == SND_PCM_STATE_XRUN ? -EPIPE : st == SND_PCM_STATE_SUSPENDED ? -ESTRPIPE : -EIO;
        if (!recover(code)) break;
        continue;
      }
      if (kind == Kind::capture) {
        if (!(revents & POLLIN)) continue;
        // One pass reads at most a period, which is what `buffer` holds. If another full period is
        // waiting, the next poll returns at once.
        snd_pcm_sframes_t got = snd_pcm_readi(pcm.get(), buffer.data(), period);
        if (got == -EAGAIN) continue;
        if (got < 0) {
          if (!recover(static_cast<int>(got))) break;
          continue;
        }
        // `got` counts frames and the span counts samples: 480 frames of 2 channels make 960
        // floats.
        if (got > 0 && !stop.load(std::memory_order_relaxed))
          on_input(std::span<const float>(reinterpret_cast<const float*>(buffer.data()),
                                          static_cast<std::size_t>(got) * config.channels));
      } else {
        if (!(revents & POLLOUT)) continue;
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
        if (avail < 0) {
          if (!recover(static_cast<int>(avail))) break;
          continue;
        }
        // Only whole periods are written: with 1200 frames free and a period of 480, two periods
        // go out and the remaining 240 frames wait for a later pass.
        while (avail >= static_cast<snd_pcm_sframes_t>(period) && !stop.load(std::memory_order_relaxed)) {
          on_output(buffer.data(), period * config.channels);
          snd_pcm_sframes_t put = snd_pcm_writei(pcm.get(), buffer.data(), period);
          if (put == -EAGAIN) break;
          if (put < 0) {
            if (!recover(static_cast<int>(put))) {
              // A `break` here would leave only the inner loop and poll the failed PCM again, so
              // the function ends here instead.
              wait_for_stop();
              return;
            }
            break;
          }
          avail -= put;
        }
      }
    }
    wait_for_stop();
  }

  // A stream that failed stays silent until it is dropped.
  void wait_for_stop() {
    // Only the eventfd is polled: a PCM descriptor in an error state would end every poll at once
    // and keep the thread busy.
    pollfd wake{wake_fd, POLLIN, 0};
    while (!stop.load()) poll(&wake, 1, 1000);
  }
};

Stream::Stream() = default;
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Stream::~Stream() { drop(); }

void Stream::drop() {
  if (impl_) {
    impl_->halt();
    impl_.reset();
  }
}

std::size_t Stream::period_frames() const { return impl_ ? impl_->period : 0; }

// A stream with a joinable worker is left as it is. That includes one whose worker has failed and
// idles, so a second start() does not revive it.
Result<void> Stream::start() {
  if (!impl_) return fail("stream was dropped");
  if (impl_->worker.joinable()) return {};
  Impl* s = impl_.get();
  if (s->kind == Kind::capture) {
    if (int rc = snd_pcm_start(s->pcm.get()); rc < 0) return fail(alsa_error("start PCM", rc));
  }
  try {
    s->worker = std::thread([s] { s->run_guarded(); });
  } catch (const std::system_error& e) {
    return fail(std::string("audio worker: ") + e.what());
  }
  return {};
}

namespace {

// Format, channels and rate are set exactly, so a configuration the device does not allow fails
// instead of being altered; the period and buffer times are only requested as near values. A
// failure at any step returns early, and the owning pointers release what was opened so far.
Result<std::unique_ptr<Stream::Impl>> build(const std::string& device, const StreamConfig& config, Kind kind) {
  snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT_LE;
  StreamConfig granted = config;
  if (kind == Kind::capture) {
    granted.format = SampleFormat::F32;
  } else {
    format = TRY(to_alsa(config.format));
  }
  if (config.channels == 0 || config.sample_rate == 0) return fail("stream configuration: no channels or no rate");

  auto impl = std::make_unique<Stream::Impl>();
  impl->kind = kind;
  impl->config = granted;
  impl->pcm = TRY(open_pcm(device, kind == Kind::capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK));
  snd_pcm_t* pcm = impl->pcm.get();

  snd_pcm_hw_params_t* hw_raw = nullptr;
  if (int rc = snd_pcm_hw_params_malloc(&hw_raw); rc < 0) return fail(alsa_error("hw params", rc));
  std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(hw_raw);
  if (int rc = snd_pcm_hw_params_any(pcm, hw.get()); rc < 0) return fail(alsa_error("configuration space", rc));
  if (int rc = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0)
    return fail(alsa_error("interleaved access", rc));
  if (int rc = snd_pcm_hw_params_set_format(pcm, hw.get(), format); rc < 0)
    return fail(alsa_error("sample format " + std::string(format_name(granted.format)), rc));
  if (int rc = snd_pcm_hw_params_set_channels(pcm, hw.get(), config.channels); rc < 0)
    return fail(alsa_error(std::to_string(config.channels) + " channels", rc));
  if (int rc = snd_pcm_hw_params_set_rate(pcm, hw.get(), config.sample_rate, 0); rc < 0)
    return fail(alsa_error("sample rate " + std::to_string(config.sample_rate), rc));
  unsigned period_us = 10000;
  int dir = 0;
  if (int rc = snd_pcm_hw_params_set_period_time_near(pcm, hw.get(), &period_us, &dir); rc < 0)
    return fail(alsa_error("period time", rc));
  unsigned buffer_us = kind == Kind::capture ? 100000 : 40000;
  dir = 0;
  if (int rc = snd_pcm_hw_params_set_buffer_time_near(pcm, hw.get(), &buffer_us, &dir); rc < 0)
    return fail(alsa_error("buffer time", rc));
  if (int rc = snd_pcm_hw_params(pcm, hw.get()); rc < 0) return fail(alsa_error("apply hw params", rc));

  snd_pcm_uframes_t period = 0, buffer_frames = 0;
  // Both sizes are in frames: 10 ms at 48000 Hz is a period of 480. A period of 0 would divide by
  // zero below and keep the playback loop from advancing.
  snd_pcm_hw_params_get_period_size(hw.get(), &period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer_frames);
  if (period == 0) return fail("period size: device granted none");
  impl->period = period;

  snd_pcm_sw_params_t* sw_raw = nullptr;
  if (int rc = snd_pcm_sw_params_malloc(&sw_raw); rc < 0) return fail(alsa_error("sw params", rc));
  std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree> sw(sw_raw);
  if (int rc = snd_pcm_sw_params_current(pcm, sw.get()); rc < 0) return fail(alsa_error("sw params", rc));
  // Poll reports the PCM as ready only when a whole period can be moved.
  snd_pcm_sw_params_set_avail_min(pcm, sw.get(), period);
  // Playback begins once the buffer is full; capture is started explicitly.
  // The worker writes whole periods, so the threshold is the whole periods that fit.
  snd_pcm_uframes_t whole = std::max<snd_pcm_uframes_t>(buffer_frames / period, 1) * period;
  // With a period of 480 and a buffer of 2000 frames, `whole` is 4 * 480 = 1920. A threshold of
  // 2000 would not be reached by whole periods, and playback would not begin. The capture
  // threshold lies beyond the buffer, so no read starts the PCM by itself.
  snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), kind == Kind::playback ? whole : buffer_frames * 2);
  if (int rc = snd_pcm_sw_params(pcm, sw.get()); rc < 0) return fail(alsa_error("apply sw params", rc));

  // 480 frames of 2 float channels need 480 * 2 * 4 = 3840 bytes. The granted format counts here,
  // because capture ignores the configured one.
  impl->buffer.assign(period * config.channels * bytes_per_sample(granted.format), 0);
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  return impl;
}

}  // namespace

Result<Stream> build_input_stream(const std::string& device, const StreamConfig& config, InputCallback data,
                                  ErrorCallback error) {
  auto impl = TRY(build(device, config, Kind::capture));
  impl->on_input = std::move(data);
  impl->on_error = std::move(error);
  return Stream(std::move(impl));
}

Result<Stream> build_output_stream(const std::string& device, const StreamConfig& config, OutputCallback data,
                                   ErrorCallback error) {
  auto impl = TRY(build(device, config, Kind::playback));
  impl->on_output = std::move(data);
  impl->on_error = std::move(error);
  return Stream(std::move(impl));
}

}  // namespace vellamor::alsa
