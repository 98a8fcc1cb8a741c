#pragma once
// Ogg Opus for the upload: 16 kHz mono speech at 24 kb/s in 20 ms frames, encoded by libopus,
// in Ogg pages written here. Two paths share the encoder and the page writer: the streaming
// writer fed while the user speaks, and the conversion of a finished WAV clip.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common.h"

struct OpusEncoder;

namespace vellamor {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kOpusFrame = 320;           // 20 ms at 16 kHz
inline constexpr std::size_t kOpusMaxPacket = 1500;
inline constexpr std::uint32_t kOggSerial = 0x564C4D52;  // "VLMR"
inline constexpr std::uint64_t kOpusPreSkip = 312;

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const;
};
using OpusEncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

// The Ogg checksum: polynomial 0x04C11DB7, initial 0, unreflected, no final XOR.
std::uint32_t ogg_crc(std::span<const std::uint8_t> data);
// Appends one page holding the packets to `out`. Flags: 2 beginning, 4 end of stream, else 0.
void write_ogg_page(Bytes& out, std::span<const Bytes> packets, std::uint8_t flags, std::uint64_t granule,
                    std::uint32_t sequence);
Bytes opus_head();
Bytes opus_tags();

// Errors: "opus_encoder_create failed: <code>", "set bitrate failed: <code>".
Result<OpusEncoderPtr> new_opus_encoder();
// One 320-sample frame to one packet; "opus_encode failed: <code>".
Result<Bytes> encode_frame(OpusEncoder* encoder, std::span<const std::int16_t> frame);
// Every whole frame of the samples, in order.
Result<std::vector<Bytes>> encode_opus(OpusEncoder* encoder, std::span<const std::int16_t> samples);

// The streaming writer: 10 packets per page at most; only finished pages reach `output`.
struct OggOpusWriter {
  OpusEncoderPtr encoder;
  std::vector<std::int16_t> pending;  // fewer than 320 after every feed
  std::vector<Bytes> page_packets;
  std::size_t page_segments = 0;
  std::uint64_t packets_total = 0;
  std::uint64_t samples_total = 0;  // fed, padding excluded
  std::uint32_t sequence = 0;
  Bytes output;
};

Result<OggOpusWriter> new_ogg_opus_writer();
Result<void> feed_opus(OggOpusWriter& writer, std::span<const std::int16_t> samples);
Bytes take_output(OggOpusWriter& writer);
// Pads with at least 20 ms of silence and writes the end-of-stream page, whose granule marks the
// padding as not to be played.
Result<void> finish_ogg_opus(OggOpusWriter& writer);

// A whole Ogg Opus file (50 packets per page at most) from the WAV clip of a round.
// Errors: "not a WAV", "WAV has no data chunk", "empty PCM", or the encoder's.
Result<Bytes> wav_to_ogg_opus(std::span<const std::uint8_t> wav);

}  // namespace vellamor
