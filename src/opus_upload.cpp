#include "opus_upload.h"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "audio.h"

namespace vellamor {

void OpusEncoderDeleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    table[i] = r;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::size_t lacing_count(std::size_t length) { return length / 255 + 1; }

constexpr std::size_t kStreamPagePackets = 10;
constexpr std::size_t kFilePagePackets = 50;
constexpr std::size_t kMaxSegments = 255;

// Whether a page holding `count` packets in `segments` lacing values can take all of `more`.
bool page_takes(std::size_t count, std::size_t segments, std::span<const Bytes> more, std::size_t max_packets) {
  for (const auto& p : more) segments += lacing_count(p.size());
  return count + more.size() <= max_packets && segments <= kMaxSegments;
}

// Packets grouped into pages, each page limited in packets and lacing values.
struct PageBuilder {
  std::vector<Bytes> packets;
  std::size_t segments = 0;
  bool fits(std::span<const Bytes> more, std::size_t max_packets) const {
    return page_takes(packets.size(), segments, more, max_packets);
  }
  void add(Bytes packet) {
    segments += lacing_count(packet.size());
    packets.push_back(std::move(packet));
  }
};

}  // namespace

std::uint32_t ogg_crc(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : data) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

void write_ogg_page(Bytes& out, std::span<const Bytes> packets, std::uint8_t flags, std::uint64_t granule,
                    std::uint32_t sequence) {
  const std::size_t start = out.size();
  out.insert(out.end(), {'O', 'g', 'g', 'S', 0, flags});
  put_le(out, granule, 8);
  put_le(out, kOggSerial, 4);
  put_le(out, sequence, 4);
  put_le(out, 0, 4);  // checksum, filled in below
  std::size_t segments = 0;
  for (const auto& p : packets) segments += lacing_count(p.size());
  out.push_back(static_cast<std::uint8_t>(segments));
  for (const auto& p : packets) {
    out.insert(out.end(), p.size() / 255, 255);
    out.push_back(static_cast<std::uint8_t>(p.size() % 255));
  }
  for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
  std::uint32_t crc = ogg_crc(std::span(out).subspan(start));
  for (int i = 0; i < 4; ++i) out[start + 22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

Bytes opus_head() {
  Bytes b{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  put_le(b, kOpusPreSkip, 2);
  put_le(b, 16000, 4);
  put_le(b, 0, 2);
  b.push_back(0);
  return b;
}

Bytes opus_tags() {
  static constexpr std::string_view kVendor = "Vellamor Desktop";
  Bytes b{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_le(b, kVendor.size(), 4);
  b.insert(b.end(), kVendor.begin(), kVendor.end());
  put_le(b, 0, 4);
  return b;
}

Result<OpusEncoderPtr> new_opus_encoder() {
  int err = 0;
  OpusEncoder* raw = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  if (raw == nullptr || err != OPUS_OK) {
    if (raw) opus_encoder_destroy(raw);
    return fail("opus_encoder_create failed: " + std::to_string(err));
  }
  OpusEncoderPtr enc(raw);
  int rc = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(24000));
  if (rc != OPUS_OK) return fail("set bitrate failed: " + std::to_string(rc));  // enc destroys it
  return enc;
}

Result<Bytes> encode_frame(OpusEncoder* encoder, std::span<const std::int16_t> frame) {
  std::array<unsigned char, kOpusMaxPacket> buf;
  opus_int32 n = opus_encode(encoder, frame.data(), static_cast<int>(kOpusFrame), buf.data(),
                             static_cast<opus_int32>(buf.size()));
  if (n < 0) return fail("opus_encode failed: " + std::to_string(n));
  return Bytes(buf.begin(), buf.begin() + n);
}

Result<std::vector<Bytes>> encode_opus(OpusEncoder* encoder, std::span<const std::int16_t> samples) {
  std::vector<Bytes> packets;
  packets.reserve(samples.size() / kOpusFrame);
  for (std::size_t i = 0; i + kOpusFrame <= samples.size(); i += kOpusFrame)
    packets.push_back(TRY(encode_frame(encoder, samples.subspan(i, kOpusFrame))));
  return packets;
}

// ---- the streaming writer

namespace {

// The granule of an audio page counts every 48 kHz sample of the packets so far, the pre-skip
// included (it is decoded, then discarded by the player); only the last page is trimmed back to
// the real audio plus the pre-skip.
std::uint64_t audio_granule(std::uint64_t packets) { return packets * 960; }
std::uint64_t end_granule(std::uint64_t packets, std::uint64_t real_samples) {
  return std::min(audio_granule(packets), real_samples * 3 + kOpusPreSkip);
}
// How many final packets the end trimming reaches into. They must share the last page: a
// trimming that reached into an earlier page would give that page a larger granule than the end.
// So they are placed as one unit: when the page in progress cannot take them all, it is closed
// before the first of them rather than overfilled.
std::uint64_t trimmed_packets(std::uint64_t packets, std::uint64_t real_samples) {
  std::uint64_t trimmed = audio_granule(packets) - end_granule(packets, real_samples);
  return std::max<std::uint64_t>((trimmed + 959) / 960, 1);
}

void write_pending_page(OggOpusWriter& w, std::uint8_t flags, std::uint64_t granule) {
  write_ogg_page(w.output, w.page_packets, flags, granule, w.sequence++);
  w.page_packets.clear();
  w.page_segments = 0;
}

// Adds the packets to the page in progress, writing that page first when it cannot take them all.
// A page is thus written only once a packet does not fit: the last packets always wait.
void add_to_page(OggOpusWriter& w, std::span<Bytes> unit) {
  if (unit.empty()) return;
  if (!w.page_packets.empty() && !page_takes(w.page_packets.size(), w.page_segments, unit, kStreamPagePackets))
    write_pending_page(w, 0, audio_granule(w.packets_total));
  for (auto& packet : unit) {
    w.page_segments += lacing_count(packet.size());
    w.page_packets.push_back(std::move(packet));
    ++w.packets_total;
  }
}

// Encodes the whole frames of `pending` into `packets`, stopping at the first failure.
Result<void> encode_pending(OggOpusWriter& w, std::vector<Bytes>& packets) {
  const std::size_t whole = w.pending.size() / kOpusFrame * kOpusFrame;
  Result<void> outcome;
  for (std::size_t i = 0; i < whole; i += kOpusFrame) {
    auto packet = encode_frame(w.encoder.get(), std::span(w.pending).subspan(i, kOpusFrame));
    if (!packet) {
      outcome = fail(packet.error());
      break;
    }
    packets.push_back(std::move(*packet));
  }
  // The frames of a failed batch are dropped with it; only the incomplete tail waits.
  w.pending.erase(w.pending.begin(), w.pending.begin() + static_cast<std::ptrdiff_t>(whole));
  return outcome;
}

}  // namespace

Result<OggOpusWriter> new_ogg_opus_writer() {
  OggOpusWriter w;
  Bytes head = opus_head();
  write_ogg_page(w.output, std::span(&head, 1), 2, 0, w.sequence++);
  Bytes tags = opus_tags();
  write_ogg_page(w.output, std::span(&tags, 1), 0, 0, w.sequence++);
  w.encoder = TRY(new_opus_encoder());
  return w;
}

Result<void> feed_opus(OggOpusWriter& w, std::span<const std::int16_t> samples) {
  w.pending.insert(w.pending.end(), samples.begin(), samples.end());
  w.samples_total += samples.size();
  std::vector<Bytes> packets;
  auto encoded = encode_pending(w, packets);
  for (auto& packet : packets) add_to_page(w, std::span(&packet, 1));
  return encoded;
}

Bytes take_output(OggOpusWriter& w) { return std::exchange(w.output, Bytes{}); }

Result<void> finish_ogg_opus(OggOpusWriter& w) {
  w.pending.insert(w.pending.end(), kOpusFrame, 0);
  w.pending.resize((w.pending.size() + kOpusFrame - 1) / kOpusFrame * kOpusFrame, 0);
  std::vector<Bytes> packets;
  auto encoded = encode_pending(w, packets);
  // The trimming never reaches further back than the padding, so its packets are all made here.
  // A failed encoding leaves the stream without its end: its packets are kept as in any feed.
  std::size_t tail = 0;
  if (encoded) tail = static_cast<std::size_t>(trimmed_packets(w.packets_total + packets.size(), w.samples_total));
  const std::size_t tail_from = packets.size() - std::min(tail, packets.size());
  for (std::size_t i = 0; i < tail_from; ++i) add_to_page(w, std::span(packets).subspan(i, 1));
  add_to_page(w, std::span(packets).subspan(tail_from));
  if (!encoded) return encoded;
  write_pending_page(w, 4, end_granule(w.packets_total, w.samples_total));
  return {};
}

// ---- the one-shot file

Result<Bytes> wav_to_ogg_opus(std::span<const std::uint8_t> wav) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0)
    return fail("not a WAV");
  std::span<const std::uint8_t> data;
  bool found = false;
  std::uint64_t at = 12;
  while (at + 8 <= wav.size()) {
    const std::uint8_t* h = wav.data() + at;
    std::uint64_t size = std::uint64_t{h[4]} | std::uint64_t{h[5]} << 8 | std::uint64_t{h[6]} << 16 |
                         std::uint64_t{h[7]} << 24;
    std::uint64_t body = at + 8;
    if (std::memcmp(h, "data", 4) == 0) {
      std::uint64_t end = std::min<std::uint64_t>(body + size, wav.size());
      data = wav.subspan(static_cast<std::size_t>(body), static_cast<std::size_t>(end - body));
      found = true;
      break;
    }
    at = body + size + (size & 1);
  }
  if (!found) return fail("WAV has no data chunk");
  std::vector<std::int16_t> pcm = first_channel_samples(data, 2);
  if (pcm.empty()) return fail("empty PCM");

  const std::uint64_t real = pcm.size();
  pcm.insert(pcm.end(), kOpusFrame, 0);
  pcm.resize((pcm.size() + kOpusFrame - 1) / kOpusFrame * kOpusFrame, 0);
  std::vector<Bytes> packets;
  {
    OpusEncoderPtr enc = TRY(new_opus_encoder());
    packets = TRY(encode_opus(enc.get(), pcm));
  }

  Bytes out;
  std::size_t payload = 0;
  for (const auto& p : packets) payload += p.size() + 2;
  out.reserve(payload + 128 + packets.size() / kFilePagePackets * 300);
  std::uint32_t sequence = 0;
  Bytes head = opus_head();
  write_ogg_page(out, std::span(&head, 1), 2, 0, sequence++);
  Bytes tags = opus_tags();
  write_ogg_page(out, std::span(&tags, 1), 0, 0, sequence++);

  const std::size_t tail_from = packets.size() - static_cast<std::size_t>(trimmed_packets(packets.size(), real));
  PageBuilder page;
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < packets.size();) {
    auto unit = std::span(packets).subspan(i, i == tail_from ? packets.size() - i : 1);
    if (!page.packets.empty() && !page.fits(unit, kFilePagePackets)) {
      done += page.packets.size();
      write_ogg_page(out, page.packets, 0, audio_granule(done), sequence++);
      page = PageBuilder{};
    }
    for (auto& packet : unit) page.add(std::move(packet));
    i += unit.size();
  }
  done += page.packets.size();
  write_ogg_page(out, page.packets, 4, end_granule(done, real), sequence++);
  return out;
}

}  // namespace vellamor
