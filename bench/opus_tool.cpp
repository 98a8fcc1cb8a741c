// One process per encoding for bench/compare_opus: reads 16 kHz mono signed 16-bit raw audio and
// encodes it either with our Ogg Opus path (the WAV clip to Ogg Opus, as the one-shot upload does)
// or with a bare libopus loop of the same settings that writes no container.
//
//   opus_tool ours  <in.raw> <out.opus>
//   opus_tool plain <in.raw> <out.bin>
#include <opus/opus.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio.h"
#include "opus_upload.h"

namespace {

std::vector<std::int16_t> read_raw(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

bool write_file(const char* path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: opus_tool ours|plain <in.raw> <out>\n");
    return 2;
  }
  std::string mode = argv[1];
  auto pcm = read_raw(argv[2]);
  if (mode == "ours") {
    std::vector<float> f(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) f[i] = static_cast<float>(pcm[i]) / 32767.0f;
    auto wav = vellamor::encode_wav(f);
    if (!wav) return 1;
    auto ogg = vellamor::wav_to_ogg_opus(*wav);
    if (!ogg) {
      std::fprintf(stderr, "%s\n", ogg.error().c_str());
      return 1;
    }
    return write_file(argv[3], *ogg) ? 0 : 1;
  }
  if (mode == "plain") {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
    if (!enc) return 1;
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
    std::vector<std::uint8_t> out;
    unsigned char buf[1500];
    pcm.resize((pcm.size() + 320 + 319) / 320 * 320, 0);
    for (std::size_t i = 0; i + 320 <= pcm.size(); i += 320) {
      int n = opus_encode(enc, pcm.data() + i, 320, buf, sizeof buf);
      if (n < 0) return 1;
      out.insert(out.end(), buf, buf + n);
    }
    opus_encoder_destroy(enc);
    return write_file(argv[3], out) ? 0 : 1;
  }
  return 2;
}
