// The Ogg Opus encoder, checked against libogg, libopusfile and opusinfo.
#include "opus_upload.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opusfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "audio.h"

using namespace vellamor;

namespace {

struct Page {
  // Header type bits as stored: 2 on the first page of a stream, 4 on the last, 0 on the pages
  // between.
  std::uint8_t flags;
  // End position of the page in 48 kHz samples, with the pre-skip counted in, so one 16 kHz input
  // sample adds 3.
  std::uint64_t granule;
  std::uint32_t serial;
  std::uint32_t sequence;
  std::vector<std::uint8_t> lacing;
  // Packets that end on this page, put back together from their lacing segments by libogg.
  std::vector<Bytes> packets;
};

// Splits a stream into pages with libogg, which also verifies every checksum.
std::vector<Page> read_pages(const Bytes& data) {
  std::vector<Page> pages;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buf = ogg_sync_buffer(&sync, static_cast<long>(data.size()));
  std::memcpy(buf, data.data(), data.size());
  ogg_sync_wrote(&sync, static_cast<long>(data.size()));
  ogg_page og;
  ogg_stream_state os;
  bool stream_open = false;
  std::size_t consumed = 0;
  int rc;
  // A result of 0 means no further whole page is left, and a negative one means bytes were skipped
  // to find the next page. The latter is recorded as a failure and the scan goes on, so one
  // damaged page doesn't hide the ones after it.
  while ((rc = ogg_sync_pageout(&sync, &og)) != 0) {
    if (rc < 0) {
      ADD_FAILURE() << "libogg skipped bytes: a damaged page";
      continue;
    }
    // Only bytes that belong to recognised pages are counted. A page cut short at the end never
    // comes out of pageout, so the comparison with data.size() after the loop is what reveals it.
    consumed += static_cast<std::size_t>(og.header_len + og.body_len);
    Page p;
    p.flags = og.header[5];
    p.granule = static_cast<std::uint64_t>(ogg_page_granulepos(&og));
    p.serial = static_cast<std::uint32_t>(ogg_page_serialno(&og));
    p.sequence = static_cast<std::uint32_t>(ogg_page_pageno(&og));
    // The header is 27 fixed bytes, the last of which holds the number of lacing values that
    // follow. They are copied because og only points into the buffer owned by sync.
    p.lacing.assign(og.header + 27, og.header + 27 + og.header[26]);
    if (!stream_open) {
      // The stream takes its serial from the first page. A later page with another serial makes
      // ogg_stream_pagein fail, so the check below also proves that the serial stays the same
      // throughout.
      ogg_stream_init(&os, ogg_page_serialno(&og));
      stream_open = true;
    }
    EXPECT_EQ(ogg_stream_pagein(&os, &og), 0);
    ogg_packet pk;
    int got;
    while ((got = ogg_stream_packetout(&os, &pk)) != 0) {
      // A negative result reports a gap in the page numbers. It is forgiven while no page has been
      // stored yet, because some tests pass in a slice that starts at page 2 or 7 rather than 0.
      if (got == 1) p.packets.emplace_back(pk.packet, pk.packet + pk.bytes);
      else if (!pages.empty()) ADD_FAILURE() << "hole in the page sequence";
    }
    pages.push_back(std::move(p));
  }
  if (stream_open) ogg_stream_clear(&os);
  EXPECT_EQ(consumed, data.size()) << "trailing bytes that are no page";
  ogg_sync_clear(&sync);
  return pages;
}

// Two sines with a combined peak of at most 11000, well inside the 16-bit range. The result
// depends only on n, so both encoding paths can be given identical input.
std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(8000.0 * std::sin(static_cast<double>(i) * 0.07) +
                                     3000.0 * std::sin(static_cast<double>(i) * 0.31));
  return s;
}

Bytes wav_of(const std::vector<std::int16_t>& pcm) {
  std::vector<float> f(pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) f[i] = static_cast<float>(pcm[i]) / 32767.0f;
  return encode_wav(f).value();
}

// Drains the writer after each feed and joins the pieces, so the result is the whole stream as a
// receiver would collect it. chunk must be above zero or the loop never advances; it need not be a
// multiple of the 320-sample frame.
Bytes stream_all(const std::vector<std::int16_t>& pcm, std::size_t chunk) {
  auto w = new_ogg_opus_writer();
  EXPECT_TRUE(w) << w.error();
  Bytes all;
  for (std::size_t i = 0; i < pcm.size(); i += chunk) {
    std::size_t n = std::min(chunk, pcm.size() - i);
    EXPECT_TRUE(feed_opus(*w, std::span(pcm).subspan(i, n)));
    Bytes b = take_output(*w);
    all.insert(all.end(), b.begin(), b.end());
  }
  EXPECT_TRUE(finish_ogg_opus(*w));
  // Finishing produces the last page, so the output has to be taken once more or the stream would
  // lack its end.
  Bytes b = take_output(*w);
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// Returns the playable length in 48 kHz samples, without the pre-skip, or -1 if the stream can't
// be opened. The header and tag checks on the way apply to each stream that passes through here.
std::int64_t opusfile_length(const Bytes& data, int* channels = nullptr) {
  int err = 0;
  OggOpusFile* of = op_open_memory(data.data(), data.size(), &err);
  if (of == nullptr) {
    ADD_FAILURE() << "op_open_memory: " << err;
    return -1;
  }
  std::int64_t total = op_pcm_total(of, -1);
  const OpusHead* head = op_head(of, -1);
  EXPECT_EQ(head->pre_skip, 312u);
  EXPECT_EQ(head->input_sample_rate, 16000u);
  if (channels) *channels = head->channel_count;
  const OpusTags* tags = op_tags(of, -1);
  EXPECT_STREQ(tags->vendor, "Vellamor Desktop");
  EXPECT_EQ(tags->comments, 0);
  // Decode it all: a damaged packet would stop the reader early.
  std::vector<opus_int16> pcm(5760);
  // op_read counts samples per channel, and 5760 of them are 120 ms at 48 kHz, the longest an Opus
  // packet can be, so a mono packet always fits the buffer.
  std::int64_t decoded = 0;
  int n;
  while ((n = op_read(of, pcm.data(), static_cast<int>(pcm.size()), nullptr)) > 0) decoded += n;
  // The loop stops on the end of the stream (0) as well as on an error (negative); this tells them
  // apart.
  EXPECT_EQ(n, 0) << "op_read failed";
  // The total is derived from granule positions and the decoded count from the packets themselves,
  // so the two agree only if the end granule matches the audio present.
  EXPECT_EQ(decoded, total);
  op_free(of);
  return total;
}

}  // namespace

TEST(OggPage, LayoutLacingAndChecksumAgreeWithLibogg) {
  // The sizes cover the lacing cases: longer than one segment, an exact multiple of 255, empty,
  // and short.
  std::vector<Bytes> packets{Bytes(1000, 0xAB), Bytes(255, 0x01), Bytes(0), Bytes(17, 0x7F)};
  Bytes page;
  write_ogg_page(page, packets, 2, 0x0102030405060708ull, 7);
  ASSERT_GE(page.size(), 27u);
  EXPECT_EQ(std::string(page.begin(), page.begin() + 4), "OggS");
  EXPECT_EQ(page[4], 0);
  EXPECT_EQ(page[5], 2);
  // The granule is little-endian in bytes 6 to 13, so its lowest byte 0x08 comes first and its
  // highest, 0x01, last.
  EXPECT_EQ(page[6], 0x08);
  EXPECT_EQ(page[13], 0x01);
  EXPECT_EQ((std::vector<std::uint8_t>(page.begin() + 14, page.begin() + 18)),
            (std::vector<std::uint8_t>{0x52, 0x4D, 0x4C, 0x56}));  // "VLMR" as a little-endian number
  // A packet ends at the first value below 255: 1000 is 3 x 255 + 235, 255 needs a closing 0, the
  // empty packet is a single 0, and 17 stands alone. That makes 8 values.
  std::vector<std::uint8_t> lacing{255, 255, 255, 235, 255, 0, 0, 17};
  ASSERT_EQ(page[26], lacing.size());
  EXPECT_EQ(std::vector<std::uint8_t>(page.begin() + 27, page.begin() + 27 + 8), lacing);
  EXPECT_EQ(page.size(), 27u + 8u + 1000u + 255u + 0u + 17u);

  // libogg recomputes the checksum over the same page and must land on ours.
  ogg_page og;
  og.header = page.data();
  og.header_len = 27 + 8;
  og.body = page.data() + og.header_len;
  og.body_len = static_cast<long>(page.size()) - og.header_len;
  // Copied before the next call, because og.header points into page and libogg writes its checksum
  // over bytes 22 to 25 in place.
  Bytes ours(page.begin() + 22, page.begin() + 26);
  ogg_page_checksum_set(&og);
  EXPECT_EQ(Bytes(page.begin() + 22, page.begin() + 26), ours);

  auto pages = read_pages(page);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].serial, kOggSerial);
  EXPECT_EQ(pages[0].sequence, 7u);
  EXPECT_EQ(pages[0].granule, 0x0102030405060708ull);
  EXPECT_EQ(pages[0].packets, packets);
}

TEST(OggPage, ChecksumKnownValues) {
  EXPECT_EQ(ogg_crc({}), 0u);
  const std::uint8_t one[] = {0x01};
  // The single set bit reaches the top of the register after seven shifts, and the eighth shifts
  // it out and XORs the polynomial in once, leaving just that.
  EXPECT_EQ(ogg_crc(one), 0x04C11DB7u);  // the polynomial itself: unreflected, initial 0, no final XOR
}

TEST(OpusHeaders, Bytes) {
  Bytes head = opus_head();
  // The numbers are little-endian: 0x38, 0x01 is the pre-skip of 312, and 0x80, 0x3E, 0, 0 is the
  // input rate of 16000. The two ones before them are the version and the channel count.
  EXPECT_EQ(head, (Bytes{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 0x01, 0x80, 0x3E, 0, 0, 0, 0, 0}));
  Bytes tags = opus_tags();
  // Magic, vendor length, the vendor string of 16 bytes and a comment count, which puts the vendor
  // text at offset 12.
  ASSERT_EQ(tags.size(), 8u + 4u + 16u + 4u);
  EXPECT_EQ(std::string(tags.begin() + 12, tags.begin() + 28), "Vellamor Desktop");
  EXPECT_EQ(tags[8], 16);
}

TEST(OggOpusWriter, OneFrameWaitsUntilTheEnd) {
  auto w = new_ogg_opus_writer();
  ASSERT_TRUE(w) << w.error();
  auto pcm = tone(320);
  ASSERT_TRUE(feed_opus(*w, pcm));
  // The frame is already fed but not visible yet: its packet is held back, since it may have to
  // share the last page. The second take shows that taking output also empties it.
  Bytes first = take_output(*w);
  EXPECT_TRUE(take_output(*w).empty());
  auto pages = read_pages(first);
  ASSERT_EQ(pages.size(), 2u);  // only the two header pages
  EXPECT_EQ(pages[0].flags, 2);
  EXPECT_EQ(pages[0].sequence, 0u);
  EXPECT_EQ(pages[0].granule, 0u);
  EXPECT_EQ(pages[0].packets, std::vector<Bytes>{opus_head()});
  EXPECT_EQ(pages[1].flags, 0);
  EXPECT_EQ(pages[1].sequence, 1u);
  EXPECT_EQ(pages[1].granule, 0u);
  EXPECT_EQ(pages[1].packets, std::vector<Bytes>{opus_tags()});

  ASSERT_TRUE(finish_ogg_opus(*w));
  Bytes last = take_output(*w);
  auto end = read_pages(last);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].flags, 4);
  EXPECT_EQ(end[0].sequence, 2u);
  EXPECT_EQ(end[0].packets.size(), 2u);
  // 320 samples x 3 + 312 of pre-skip. The two packets hold 1920, so a decoder drops the final 648
  // and then the pre-skip, leaving 960.
  EXPECT_EQ(end[0].granule, 1272u);

  // The second part has no headers of its own and can only be opened once it is joined to the
  // first.
  first.insert(first.end(), last.begin(), last.end());
  EXPECT_EQ(opusfile_length(first), 960);
}

TEST(OggOpusWriter, TheEleventhPacketOpensANewPage) {
  auto w = new_ogg_opus_writer();
  ASSERT_TRUE(w);
  auto pcm = tone(11 * 320 + 100);
  // Exactly ten frames fill a page without sending it. Only the 11th packet shows that the page
  // isn't the last, so that is when it goes out.
  ASSERT_TRUE(feed_opus(*w, std::span(pcm).subspan(0, 10 * 320)));
  EXPECT_EQ(read_pages(take_output(*w)).size(), 2u);  // ten packets wait on their page
  ASSERT_TRUE(feed_opus(*w, std::span(pcm).subspan(10 * 320)));
  // The remainder short of a whole frame stays in the writer until more samples or the finish
  // arrive, yet it already counts in samples_total.
  EXPECT_EQ(w->pending.size(), 100u);
  EXPECT_EQ(w->samples_total, pcm.size());
  auto pages = read_pages(take_output(*w));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].sequence, 2u);
  EXPECT_EQ(pages[0].flags, 0);
  EXPECT_EQ(pages[0].packets.size(), 10u);
  EXPECT_EQ(pages[0].granule, 9600u);  // ten packets of 960 samples at 48 kHz
  ASSERT_TRUE(finish_ogg_opus(*w));
  auto end = read_pages(take_output(*w));
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].packets.size(), 3u);  // the 11th, the 100 real samples padded, one frame of silence
  EXPECT_EQ(end[0].granule, pcm.size() * 3 + 312);  // 11172 < 13 x 960
}

TEST(WavToOggOpus, RefusesWhatIsNoClip) {
  Bytes riffx{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(wav_to_ogg_opus(riffx).error(), "not a WAV");
  // Four bytes hold the right magic but are too short to contain the WAVE mark as well.
  EXPECT_EQ(wav_to_ogg_opus(Bytes{'R', 'I', 'F', 'F'}).error(), "not a WAV");
  Bytes marks{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(wav_to_ogg_opus(marks).error(), "WAV has no data chunk");
  Bytes cut = marks;
  cut.insert(cut.end(), {'d', 'a', 't'});  // a header that does not fit is not read
  EXPECT_EQ(wav_to_ogg_opus(cut).error(), "WAV has no data chunk");
  EXPECT_EQ(wav_to_ogg_opus(encode_wav({}).value()).error(), "empty PCM");
  Bytes one_byte = encode_wav({}).value();
  // One byte is less than a 16-bit sample, so the outcome is the same as with no audio at all.
  one_byte.push_back(0x12);
  EXPECT_EQ(wav_to_ogg_opus(one_byte).error(), "empty PCM");
}

TEST(WavToOggOpus, WalksChunksToTheData) {
  // A LIST chunk of odd size (padded) before the data, and a data chunk that claims more than is there.
  auto pcm = tone(640);
  // LIST claims 3 bytes and takes 4 with its pad byte; without skipping the pad the walk would
  // miss the data header. The data chunk claims 65535 bytes while 1280 follow, so the size has to
  // be cut to what is there. There is no fmt chunk, and the conversion still succeeds.
  Bytes wav{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0,
            'd', 'a', 't', 'a', 0xFF, 0xFF, 0, 0};
  for (auto s : pcm) {
    wav.push_back(static_cast<std::uint8_t>(s & 0xFF));
    wav.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
  }
  auto ogg = wav_to_ogg_opus(wav);
  ASSERT_TRUE(ogg) << ogg.error();
  EXPECT_EQ(opusfile_length(*ogg), 640 * 3);
}

TEST(WavToOggOpus, OneSecondGivesFiftyOnePacketsInTwoPages) {
  auto pcm = tone(16000);
  auto ogg = wav_to_ogg_opus(wav_of(pcm));
  ASSERT_TRUE(ogg) << ogg.error();
  auto pages = read_pages(*ogg);
  // Two header pages and two audio pages. 16000 samples are 50 whole frames, plus one packet of
  // silence, and a file page takes up to 50 packets.
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[2].packets.size(), 50u);
  EXPECT_EQ(pages[2].granule, 50u * 960u);
  EXPECT_EQ(pages[2].flags, 0);
  EXPECT_EQ(pages[3].packets.size(), 1u);
  EXPECT_EQ(pages[3].flags, 4);
  EXPECT_EQ(pages[3].granule, 48312u);
  for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i].sequence, i);
  EXPECT_EQ(opusfile_length(*ogg), 48000);
}

TEST(WavToOggOpus, SameHeadersAndPacketsAsTheStreamingWriter) {
  auto pcm = tone(16000 * 3 + 123);
  std::vector<float> f(pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) f[i] = static_cast<float>(pcm[i]) / 32767.0f;
  auto wav = encode_wav(f).value();
  // The samples are read back from the WAV, past its 44 header bytes, so the streaming path gets
  // exactly what the file path reads even if the trip through float changed a value.
  auto again = first_channel_samples(std::span(wav).subspan(44), 2);  // what the file path encodes
  auto file = read_pages(wav_to_ogg_opus(wav).value());
  // 3217 is no multiple of 320, so frames straddle the feeds and the writer has to carry
  // remainders over without changing any packet.
  auto streamed = read_pages(stream_all(again, 3200 + 17));
  auto packets = [](const std::vector<Page>& pages) {
    std::vector<Bytes> all;
    for (const auto& p : pages) all.insert(all.end(), p.packets.begin(), p.packets.end());
    return all;
  };
  // Packets are compared as one flat list because the two paths cut pages at different places,
  // after 10 and 50 packets.
  EXPECT_EQ(packets(file), packets(streamed));
  EXPECT_EQ(file.back().granule, streamed.back().granule);
  EXPECT_EQ(file.back().granule, pcm.size() * 3 + 312);
  for (const auto& p : streamed) EXPECT_LE(p.packets.size(), 10u);
  for (const auto& p : file) EXPECT_LE(p.packets.size(), 50u);
}

// The end trimming (padding minus the pre-skip) may exceed one packet; the packets it reaches must
// then share the last page, or that page's granule would fall below the previous page's.
TEST(EndTrimming, StaysWithinTheLastPageOnBothPaths) {
  struct Case {
    std::size_t samples;
    // Packets expected on the last page of the file form. The streamed form has smaller pages and
    // is held only to the general rules below.
    std::size_t last_file_page;
  } cases[] = {
      {16000, 1},            // 51 packets: trims 648 samples of the lone last packet
      {49 * 320 + 100, 2},   // 51 packets: trims 1308, so the last two packets stay together (49 + 2)
      {49 * 320 + 300, 1},   // trims 708: one packet is enough
      {9 * 320 + 100, 11},   // 11 packets
      {99 * 320 + 5, 2},     // 101 packets: 50 + 49 + 2
      {1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto pcm = tone(c.samples);
    auto file = wav_to_ogg_opus(wav_of(pcm)).value();
    auto streamed = stream_all(pcm, 1000);
    auto fp = read_pages(file);
    EXPECT_EQ(fp.back().packets.size(), c.last_file_page);
    for (const auto* data : {&file, &streamed}) {
      auto pages = read_pages(*data);
      // Starts at 3 so that the first comparison is between the first two audio pages; pages 0 and
      // 1 are headers.
      for (std::size_t i = 3; i < pages.size(); ++i) EXPECT_LE(pages[i - 1].granule, pages[i].granule);
      EXPECT_EQ(pages.back().granule, c.samples * 3 + 312);
      std::uint64_t total = 0;
      for (std::size_t i = 2; i < pages.size(); ++i) total += pages[i].packets.size();
      // Strictly less, because the added frame of silence is longer than the pre-skip: at least
      // 960 - 312 = 648 samples are trimmed.
      EXPECT_LT(pages.back().granule, total * 960);
      // The trimming must fit into the last page. For 99 x 320 + 5 samples the granule is 95367
      // against 101 x 960 = 96960, so 1593 are trimmed: one packet of 960 would not cover that,
      // two do.
      EXPECT_GE(pages.back().granule + pages.back().packets.size() * 960, total * 960);
      EXPECT_EQ(opusfile_length(*data), static_cast<std::int64_t>(c.samples) * 3);
    }
  }
}

// The packets the end trimming reaches into must share the last page, and no page may exceed its
// limit either: around every page boundary the split moves earlier rather than overfilling a page.
TEST(EndTrimming, NoPageExceedsItsLimitAroundEachPageBoundary) {
  struct Form {
    const char* name;
    std::size_t limit;
    std::function<Bytes(const std::vector<std::int16_t>&)> encode;
  } forms[] = {
      {"streamed", 10, [](const std::vector<std::int16_t>& pcm) { return stream_all(pcm, 3200); }},
      {"file", 50, [](const std::vector<std::int16_t>& pcm) { return wav_to_ogg_opus(wav_of(pcm)).value(); }},
  };
  for (const auto& form : forms) {
    for (std::size_t pages : {1u, 2u}) {
      for (std::size_t delta : {0u, 1u, 2u, 3u}) {
        const std::size_t packets = pages * form.limit + delta - 1;  // one short of the boundary to two past it
        // The remainder picks the trimming: 0 trims part of the lone padding packet, 100 reaches into
        // the last two packets, 300 only into the last one.
        for (std::size_t remainder : {0u, 100u, 300u}) {
          // Inverts the packet count: the whole frames, one padded frame if there is a remainder,
          // and one of silence. For 11 packets and a remainder of 100 that is 9 x 320 + 100 = 2980
          // samples. Their end granule of 9252 lies below the 9600 of ten full packets, so the
          // streamed form has to split 9 + 2 instead of 10 + 1.
          const std::size_t samples = (packets - (remainder ? 2 : 1)) * 320 + remainder;
          SCOPED_TRACE(std::string(form.name) + " " + std::to_string(samples) + " samples");
          Bytes data = form.encode(tone(samples));
          auto got = read_pages(data);
          // Guards the loop and the totals below, which need at least one audio page after the two
          // headers.
          ASSERT_GE(got.size(), 3u);
          std::uint64_t total = 0;
          for (std::size_t i = 2; i < got.size(); ++i) {
            const auto& page = got[i];
            EXPECT_EQ(page.sequence, i);
            EXPECT_GE(page.packets.size(), 1u);
            EXPECT_LE(page.packets.size(), form.limit) << "page " << i;
            total += page.packets.size();
            const bool last = i + 1 == got.size();
            EXPECT_EQ(page.flags, last ? 4 : 0) << "page " << i;
            if (!last) {
              // Trimming is allowed on the last page only; any earlier page ends exactly where its
              // packets end.
              EXPECT_EQ(page.granule, total * 960) << "page " << i;
            }
            EXPECT_LE(got[i - 1].granule, page.granule) << "page " << i;
          }
          EXPECT_EQ(total, packets);
          EXPECT_EQ(got.back().granule, samples * 3 + 312);
          EXPECT_EQ(opusfile_length(data), static_cast<std::int64_t>(samples) * 3);
        }
      }
    }
  }
}

// Synthesises one spoken sentence for the whole suite and keeps it as 16 kHz mono samples. It
// needs espeak-ng and sox on the path. The process id in the directory name keeps parallel runs
// apart, and the directory is removed after the last test.
class SpeechClip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("opus_speech_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::string wav = (dir_ / "speech.wav").string(), raw = (dir_ / "speech.raw").string();
    std::string cmd = "espeak-ng -w " + wav + " 'the quick brown fox jumps over the lazy dog' && sox -q " + wav +
                      " -r 16000 -c 1 -b 16 -e signed -L -t raw " + raw;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // Sized in whole samples, so an odd trailing byte would be left out of the copy.
    pcm_.resize(bytes.size() / 2);
    std::memcpy(pcm_.data(), bytes.data(), pcm_.size() * 2);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static inline std::filesystem::path dir_;
  static inline std::vector<std::int16_t> pcm_;
};

TEST_F(SpeechClip, IndependentDecodersReadItAtTheRightLength) {
  ASSERT_GT(pcm_.size(), 16000u);
  Bytes streamed = stream_all(pcm_, 3200);
  EXPECT_EQ(opusfile_length(streamed), static_cast<std::int64_t>(pcm_.size()) * 3);

  auto wav = wav_of(pcm_);
  Bytes file = wav_to_ogg_opus(wav).value();
  EXPECT_EQ(opusfile_length(file), static_cast<std::int64_t>(pcm_.size()) * 3);

  for (auto* data : {&streamed, &file}) {
    auto path = dir_ / "clip.opus";
    // The temporary stream closes at the end of this statement, so the file is completely written
    // before opusinfo opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data->data()),
                                                 static_cast<std::streamsize>(data->size()));
    std::string cmd = "opusinfo " + path.string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, p)) out += line;
    pclose(p);  // opusinfo exits with 1 on warnings too; its text is what is checked
    // The padding (20 to 40 ms) may trim more than one packet, which opusinfo mentions; nothing else.
    std::string rest = out;
    // Removes only the first occurrence of the tolerated text, so any other warning, or a repeat
    // of this one, still fails the check below.
    for (std::string_view ok : {"WARNING: stream 1 has more than one packet of end trimming"})
      if (auto at = rest.find(ok); at != std::string::npos) rest.erase(at, ok.size());
    EXPECT_EQ(rest.find("WARNING"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("Pre-skip: 312"), std::string::npos) << out;
    EXPECT_NE(out.find("Encoded with Vellamor Desktop"), std::string::npos) << out;
  }

  // The decoded speech follows the original: compare the 20 ms energy envelopes.
  int err = 0;
  OggOpusFile* of = op_open_memory(file.data(), file.size(), &err);
  ASSERT_NE(of, nullptr);
  std::vector<opus_int16> out48;
  std::vector<opus_int16> buf(5760);
  int n;
  while ((n = op_read(of, buf.data(), static_cast<int>(buf.size()), nullptr)) > 0) out48.insert(out48.end(), buf.begin(), buf.begin() + n);
  op_free(of);
  // Has to be fatal: the loop below indexes out48 at 3 * i and relies on this exact ratio.
  ASSERT_EQ(out48.size(), pcm_.size() * 3);
  std::vector<double> a, b;
  // Windows of 320 input samples, 20 ms each; an incomplete one at the end is skipped.
  for (std::size_t w = 0; w + 320 <= pcm_.size(); w += 320) {
    double ea = 0, eb = 0;
    for (std::size_t i = w; i < w + 320; ++i) {
      ea += double(pcm_[i]) * pcm_[i];
      // Every third decoded sample lies at the same moment as one input sample. That holds only if
      // the decoder has dropped the pre-skip, so a wrong value there would shift the envelopes
      // apart.
      eb += double(out48[3 * i]) * out48[3 * i];
    }
    a.push_back(std::sqrt(ea / 320));
    b.push_back(std::sqrt(eb / 320));
  }
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= a.size(), mb /= b.size();
  double cov = 0, va = 0, vb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) cov += (a[i] - ma) * (b[i] - mb), va += (a[i] - ma) * (a[i] - ma), vb += (b[i] - mb) * (b[i] - mb);
  // Correlation of the two loudness curves. Opus is lossy, so samples can't be compared directly,
  // and this measure ignores a difference in overall level.
  EXPECT_GT(cov / std::sqrt(va * vb), 0.9);
}
