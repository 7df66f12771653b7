#include "media/media.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/container.hpp"
#include "runner/process.hpp"
#include "support/cut_short.hpp"
#include "support/fifo_guard.hpp"
#include "support/slow_medium.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_env.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testing::FifoGuard;
using testing::read_file;
using testing::write_file;

// `mp3` behind an ID3v2.3 tag that holds a cover picture of `picture_bytes`, as a tagging program
// writes it.
std::string behind_cover(const std::string& mp3, std::size_t picture_bytes) {
  const std::string picture = std::string("\xff\xd8\xff\xe0", 4) + std::string(picture_bytes, 'p');
  const std::string apic = std::string("\0image/jpeg\0\x03\0", 14) + picture;
  // Four big-endian digits of `bits` bits each: 8 in a frame's size, 7 in the tag's.
  auto size = [](std::size_t n, int bits) {
    std::string digits(4, '\0');
    for (int i = 0; i < 4; ++i)
      digits[i] = static_cast<char>((n >> (bits * (3 - i))) & ((1u << bits) - 1));
    return digits;
  };
  const std::string frame = "APIC" + size(apic.size(), 8) + std::string(2, '\0') + apic;
  return std::string("ID3\x03\0\0", 6) + size(frame.size(), 7) + frame + mp3;
}

// `flac` with a PICTURE metadata block of `picture_bytes` right after its STREAMINFO.
std::string with_picture(std::string flac, std::size_t picture_bytes) {
  auto be32 = [](std::size_t n) {
    std::string digits(4, '\0');
    for (int i = 0; i < 4; ++i) digits[i] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
    return digits;
  };
  const std::string mime = "image/jpeg";
  // Front cover, the MIME type, no description, 0x0 pixels at depth 0 with 0 colours, the data.
  const std::string body = be32(3) + be32(mime.size()) + mime + be32(0) + be32(0) + be32(0) +
                           be32(0) + be32(0) + be32(picture_bytes) +
                           std::string("\xff\xd8\xff\xe0", 4) + std::string(picture_bytes - 4, 'p');
  // "fLaC", then STREAMINFO's header (its top bit: the last block) and 34 bytes.
  const char last = static_cast<char>(flac[4] & 0x80);
  flac[4] = static_cast<char>(flac[4] & 0x7f);
  const std::string header = std::string(1, static_cast<char>(last | 6)) + be32(body.size()).substr(1);
  flac.insert(4 + 4 + 34, header + body);
  return flac;
}

// Audio fixtures, made once with the real sox (and libavformat's muxers for the two that sox
// can't write).
class Fixtures {
 public:
  static const fs::path& dir() {
    static Fixtures fixtures;
    return fixtures.dir_;
  }

 private:
  Fixtures() {
    std::string tmpl = (fs::temp_directory_path() / "vocalith-media-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // frames: exact lengths of silence; tones: a second or ten of a sine.
    sox({"-r", "16000", "-c", "1", "-n", "-b", "16", at("mono16k.wav"), "trim", "0s", "160000s"});
    sox({"-r", "16000", "-c", "1", "-n", "-b", "16", at("f175999.wav"), "trim", "0s", "175999s"});
    sox({"-r", "44100", "-c", "1", "-n", "-b", "16", at("f44099.wav"), "trim", "0s", "44099s"});
    sox({"-n", "-r", "44100", "-c", "2", at("stereo44k.wav"), "synth", "1", "sine", "440"});
    sox({"-n", "-r", "16000", "-c", "2", "-b", "16", at("stereo16k.wav"), "synth", "1", "sine",
         "440"});
    sox({"-n", "-r", "44100", "-c", "1", "-b", "16", at("mono44k.wav"), "synth", "1", "sine",
         "440"});
    sox({"-n", "-r", "16000", "-c", "1", "-b", "32", at("wide16k.wav"), "synth", "1", "sine",
         "440"});
    sox({"-n", "-r", "16000", "-c", "1", "-e", "gsm-full-rate", at("gsm16k.wav"), "synth", "1",
         "sine", "300", "vol", "0.5"});
    sox({"-n", "-r", "44100", "-c", "2", at("tone.mp3"), "synth", "10", "sine", "440"});
    sox({"-n", "-r", "44100", "-c", "2", at("tone.flac"), "synth", "10", "sine", "440"});
    sox({"-n", "-r", "44100", "-c", "2", at("tone.ogg"), "synth", "10", "sine", "440"});
    remux(at("tone.mp3"), at("tagged.mp3"), "mp3");  // with a Xing "Info" frame
    remux(at("tone.flac"), at("tone.mka"), "matroska");
    with_cover(at("tone.mp3"), at("cover.mp3"));
    with_cover(at("tagged.mp3"), at("cover-tagged.mp3"));
    write_file(at("text.wav"), "hello, this is no audio\n");
    write_file(at("text.txt"), "hello, this is no audio\n");
    write_file(at("damaged.wav"), std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0", 22));
    // A 16 kHz 16-bit WAV header whose channel count is 0.
    write_file(
        at("nochannels.wav"),
        std::string("RIFF\x24\x7d\0\0WAVEfmt \x10\0\0\0\x01\0\0\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0"
                    "data\0\x7d\0\0",
                    44) +
            std::string(32000, '\0'));
  }
  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string at(const char* name) { return (dir_ / name).string(); }

 public:
  static void sox(const std::vector<std::string>& args) {
    auto made = runner::run_program("/usr/bin/sox", args, "sox failed");
    if (!made)
      throw std::runtime_error(made.error().message + ": " + args[args.size() > 6 ? 6 : 0]);
  }

  // Copies the packets of `from` into a new container of `format`.
  static void remux(const std::string& from, const std::string& to, const char* format) {
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVPacket* packet = av_packet_alloc();
    bool ok = avformat_open_input(&in, from.c_str(), nullptr, nullptr) == 0 &&
              avformat_find_stream_info(in, nullptr) >= 0 &&
              avformat_alloc_output_context2(&out, nullptr, format, to.c_str()) >= 0;
    AVStream* stream = ok ? avformat_new_stream(out, nullptr) : nullptr;
    ok = ok && stream && avcodec_parameters_copy(stream->codecpar, in->streams[0]->codecpar) >= 0;
    if (ok) stream->codecpar->codec_tag = 0;
    ok = ok && avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(out, nullptr) >= 0;
    while (ok && av_read_frame(in, packet) >= 0) {
      packet->stream_index = 0;
      av_packet_rescale_ts(packet, in->streams[0]->time_base, stream->time_base);
      ok = av_interleaved_write_frame(out, packet) >= 0;
    }
    ok = ok && av_write_trailer(out) >= 0;
    av_packet_free(&packet);
    if (out) avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);
    if (!ok) throw std::runtime_error("remux failed: " + to);
  }

  static void with_cover(const std::string& from, const std::string& to) {
    write_file(to, behind_cover(read_file(from), 100000));
  }

 private:
  fs::path dir_;
};

std::string fixture(const char* name) { return (Fixtures::dir() / name).string(); }

struct WavShape {
  int rate, bits, channels;
  bool operator==(const WavShape&) const = default;
};

WavShape shape_of(const fs::path& path) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return {-1, -1, -1};
  const AVCodecParameters* par = ctx->streams[0]->codecpar;
  WavShape shape{par->sample_rate, par->bits_per_coded_sample, par->ch_layout.nb_channels};
  avformat_close_input(&ctx);
  return shape;
}

TEST(SecondsFromFrames, Conversion) {
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::uint64_t frames;
    std::uint32_t rate;
    std::int32_t seconds;
  } cases[] = {
      {160000, 16000, 10},
      {175999, 16000, 10},
      {44099, 44100, 0},
      {0, 44100, 0},
      {2147483647ull * 8000, 8000, max},
      {2147483648ull * 8000, 8000, max},
      {std::numeric_limits<std::uint64_t>::max(), 1, max},
      {1, 0, max},  // a rate of 0 with frames
      {0, 0, 0},    // NaN
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.seconds, media::seconds_from_frames(c.frames, c.rate))
        << c.frames << " / " << c.rate;
  }
}

TEST(ProbeDuration, WholeSecondsOfEachContainer) {
  struct Case {
    const char* file;
    const char* extension;
    std::int32_t seconds;
  } cases[] = {
      {"mono16k.wav", "wav", 10},  // 160,000 frames at 16 kHz
      {"f175999.wav", "wav", 10}, {"f44099.wav", "wav", 0},
      {"gsm16k.wav", "wav", 1},   {"mono16k.wav", "", 10},  // no hint
      {"mono16k.wav", "mp3", 10},                           // a wrong hint loses to the content
      {"tone.mp3", "mp3", 10},  // no length in the header: the bit rate's estimate
      {"tone.mp3", "", 10},       {"tagged.mp3", "mp3", 10},  // the length of the Xing frame
      {"tone.flac", "flac", 10},  {"tone.ogg", "ogg", 10},
      {"tone.mka", "mka", 10},  // the segment's length
      {"cover.mp3", "mp3", 10},   {"cover-tagged.mp3", "mp3", 10},  // the picture's packet first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " hint " + c.extension);
    auto seconds = probe_duration(fixture(c.file), c.extension);
    ASSERT_TRUE(seconds) << seconds.error().message;
    EXPECT_EQ(c.seconds, *seconds);
  }
}

TEST(ProbeDuration, Errors) {
  struct Case {
    std::string path, extension, error;
  } cases[] = {
      {fixture("gone.wav"), "wav", "No such file or directory (os error 2)"},
      {fixture("text.wav"), "wav", "Invalid data found when processing input"},
      {fixture("text.txt"), "txt", "Invalid data found when processing input"},  // not among ours
      {fixture("damaged.wav"), "wav", "Invalid data found when processing input"},
      {Fixtures::dir().string(), "", "Is a directory"},
      {fixture("mono16k.wav") + std::string("\0.mp3", 5), "mp3", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto seconds = probe_duration(c.path, c.extension);
    ASSERT_FALSE(seconds) << *seconds;
    EXPECT_EQ(c.error, seconds.error().message);
  }
}

// Opening a FIFO to read waits for a writer, and a device's data may never end: neither is read.
// A folder and the devices keep the texts that reading them gave.
TEST(ProbeDuration, RefusesWhatIsNotARegularFileAtOnce) {
  testing::TempEnv env;
  FifoGuard fifo(env.root() / "pipe.wav");
  fs::create_symlink(fifo.path(), env.root() / "link.mp3");
  struct Case {
    std::string path, extension, error;
  } cases[] = {
      {fifo.path().string(), "wav", "Invalid data found when processing input"},
      {(env.root() / "link.mp3").string(), "mp3", "Invalid data found when processing input"},
      {"/dev/zero", "", "Invalid data found when processing input"},
      {"/dev/null", "wav", "Invalid data found when processing input"},
      {env.root().string(), "", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto seconds = probe_duration(c.path, c.extension);
    ASSERT_FALSE(seconds) << *seconds;
    EXPECT_EQ(c.error, seconds.error().message);
  }
  EXPECT_FALSE(fifo.fired()) << "the probe waited for a writer";
}

// probe_duration on a thread of its own; nothing when it has not answered within `guard` (a
// hang: the thread is left to the process's end).
std::optional<Result<std::int32_t>> probe_or_hang(const std::string& path,
                                                  const std::string& extension,
                                                  std::chrono::seconds guard) {
  auto answer = std::make_shared<std::promise<Result<std::int32_t>>>();
  auto future = answer->get_future();
  std::thread([answer, path, extension] { answer->set_value(probe_duration(path, extension)); })
      .detach();
  if (future.wait_for(guard) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Zeros after a WAV's data chunk, or a header that claims almost 4 GiB of a sparse 100 GiB file,
// once kept the demuxer stepping through the file 8 bytes at a time on the UI thread; a GiB of
// zeros named like an MP3 was read to its end and queued as 0 seconds long.
TEST(ProbeDuration, FilesFarLargerThanTheirAudioAreAnsweredFromTheHeader) {
  testing::TempEnv env;
  constexpr std::uintmax_t kMiB = 1 << 20;
  const std::string wav = read_file(fixture("mono16k.wav"));  // 160,000 frames at 16 kHz
  auto padded = [&](const char* name, std::uintmax_t padding) {
    const fs::path path = env.root() / name;
    write_file(path, wav);
    fs::resize_file(path, wav.size() + padding);  // sparse zeros
    return path.string();
  };
  // The data chunk's size 0xFFFFFFD3 (and the RIFF size that goes with it), then zeros.
  std::string claims = wav.substr(0, wav.find("data") + 8);
  claims.replace(4, 4, "\xff\xff\xff\xff", 4);
  claims.replace(claims.size() - 4, 4, "\xd3\xff\xff\xff", 4);
  const fs::path claims_path = env.root() / "claims.wav";
  write_file(claims_path, claims);
  fs::resize_file(claims_path, 100 * 1024 * kMiB);
  const fs::path zeros = env.root() / "x.mp3";
  write_file(zeros, "");
  fs::resize_file(zeros, 1024 * kMiB);

  struct Case {
    std::string path, extension;
    std::optional<std::int32_t> seconds;  // else the error below
  } cases[] = {
      {padded("padded8m.wav", 8 * kMiB), "wav", 10},
      {padded("padded64m.wav", 64 * kMiB), "wav", 10},
      {padded("padded1g.wav", 1024 * kMiB), "wav", 10},
      {claims_path.string(), "wav", 134217},  // 0xFFFFFFD3 bytes of 2-byte frames at 16 kHz
      {zeros.string(), "mp3", std::nullopt},  // not one frame: no audio, as for any other such file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto seconds = probe_or_hang(c.path, c.extension, std::chrono::seconds(60));
    if (!seconds) {
      ADD_FAILURE() << "no answer within a minute";
      continue;
    }
    if (c.seconds) {
      EXPECT_EQ(*c.seconds, seconds->value_or(-1))
          << (*seconds ? "" : seconds->error().message);
    } else {
      EXPECT_EQ("Invalid data found when processing input",
                *seconds ? std::to_string(**seconds) : seconds->error().message);
    }
  }
}

// `seconds` of mono Ogg Opus in 20 ms packets, written by libavformat's muxer (sox writes none);
// the reader takes each packet's length from its first byte and decodes nothing.
void write_ogg_opus(const std::string& to, int seconds) {
  AVFormatContext* out = nullptr;
  AVPacket* packet = av_packet_alloc();
  bool ok = avformat_alloc_output_context2(&out, nullptr, "ogg", to.c_str()) >= 0;
  AVStream* stream = ok ? avformat_new_stream(out, nullptr) : nullptr;
  // OpusHead: version 1, one channel, no pre-skip, 48 kHz input, no gain, mapping family 0.
  const std::string head("OpusHead\x01\x01\0\0\x80\xbb\0\0\0\0\0", 19);
  ok = ok && stream && packet;
  if (ok) {
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_OPUS;
    par->sample_rate = 48000;
    av_channel_layout_default(&par->ch_layout, 1);
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(head.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    ok = par->extradata != nullptr;
    if (ok) {
      std::copy(head.begin(), head.end(), par->extradata);
      par->extradata_size = static_cast<int>(head.size());
    }
    stream->time_base = {1, 48000};
  }
  ok = ok && avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) >= 0 &&
       avformat_write_header(out, nullptr) >= 0;
  for (int i = 0; ok && i < seconds * 50; ++i) {
    ok = av_new_packet(packet, 200) >= 0;
    if (!ok) break;
    std::fill(packet->data, packet->data + packet->size, 0);
    packet->data[0] = 0x08;  // SILK narrowband, 20 ms, one frame
    packet->pts = packet->dts = av_rescale_q(i * 960, {1, 48000}, stream->time_base);
    packet->duration = av_rescale_q(960, {1, 48000}, stream->time_base);
    ok = av_interleaved_write_frame(out, packet) >= 0;
  }
  ok = ok && av_write_trailer(out) >= 0;
  av_packet_free(&packet);
  if (out) avio_closep(&out->pb);
  avformat_free_context(out);
  if (!ok) throw std::runtime_error("opus muxing failed: " + to);
}

// A slow medium (a disk spinning up, a share or a cloud folder fetching a file, a busy NAS) once
// made the probe end the file early: valid files were refused or given a wrong length. Each
// kind gets the same answer through a medium that waits 2.5 s before the first read of a file
// and then gives 10 MB/s as it does read fast.
TEST(ProbeDuration, SlowMediumGivesTheSameAnswer) {
  testing::TempEnv env;
  auto at = [&](const char* name) { return (env.root() / name).string(); };
  const std::string tone = read_file(fixture("tone.mp3"));  // 10 s of 128 kbit/s, no tag
  constexpr std::size_t kMB = 1000 * 1000;
  write_file(at("cover230k.mp3"), behind_cover(tone, 230 * 1000));
  write_file(at("cover20m.mp3"), behind_cover(tone, 20 * kMB));
  write_file(at("cover30m.mp3"), behind_cover(tone, 30 * kMB));
  // Past 64 KiB of them the reader stops looking for the first frame; 204,800 bytes fill whole
  // packets of its parser, 200,000 leave it fewer frames in the first.
  write_file(at("zeros200000.mp3"), std::string(200000, '\0') + tone);
  write_file(at("zeros204800.mp3"), std::string(204800, '\0') + tone);
  // Noise, so that each file is well past one read of the reader's buffer.
  Fixtures::sox({"-n", "-r", "44100", "-c", "2", "-C", "-4.2", at("vbr.mp3"), "synth", "10",
                 "whitenoise", "vol", "0.5"});  // with a Xing frame
  Fixtures::sox({"-n", "-r", "44100", "-c", "2", at("noise.ogg"), "synth", "10", "whitenoise",
                 "vol", "0.5"});
  write_ogg_opus(at("opus.ogg"), 10);
  const std::string wav = read_file(fixture("mono16k.wav"));  // 10 s
  write_file(at("junk.wav"), testing::with_chunk(wav, "fmt ", "JUNK", 300 * 1000));
  write_file(at("list.wav"), testing::with_chunk(wav, "data", "LIST", 5 << 20));
  write_file(at("picture.flac"), with_picture(read_file(fixture("tone.flac")), 2300 * 1000));

  struct Case {
    std::string path, extension;
    std::int32_t seconds;
  } cases[] = {
      {at("cover230k.mp3"), "mp3", 10},    {fixture("tone.mp3"), "mp3", 10},
      {at("vbr.mp3"), "mp3", 10},          {at("noise.ogg"), "ogg", 10},
      {at("opus.ogg"), "ogg", 10},         {at("picture.flac"), "flac", 10},
      {at("junk.wav"), "wav", 10},         {at("list.wav"), "wav", 10},
      {at("cover20m.mp3"), "mp3", 10},     {at("cover30m.mp3"), "mp3", 10},
      {at("zeros200000.mp3"), "mp3", 10},  {at("zeros204800.mp3"), "mp3", 10},
  };
  auto probe_all = [&] {
    std::vector<std::future<Result<std::int32_t>>> answers;
    for (const auto& c : cases)
      answers.push_back(std::async(std::launch::async, probe_duration, c.path, c.extension));
    std::vector<std::string> out;
    for (auto& answer : answers) {
      auto seconds = answer.get();
      out.push_back(seconds ? std::to_string(*seconds) : seconds.error().message);
    }
    return out;
  };
  const auto fast = probe_all();
  std::vector<std::string> slow;
  {
    testing::SlowMedium medium(std::chrono::milliseconds(2500), 10 * kMB);
    slow = probe_all();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(std::to_string(cases[i].seconds), fast[i]);
    EXPECT_EQ(std::to_string(cases[i].seconds), slow[i]);
  }
}

class ConvertToWav : public ::testing::Test {
 protected:
  testing::TempEnv env_;
  fs::path target_ = env_.tmp() / "01ARZ3NDEKTSV4RRFFQ69G5FAV.wav";
};

TEST_F(ConvertToWav, ReadySourceIsUsedAsItIs) {
  auto converted = convert_to_wav({fixture("mono16k.wav"), "wav"}, target_);
  ASSERT_TRUE(converted) << converted.error().message;
  EXPECT_FALSE(*converted);
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(ConvertToWav, ConvertsEverythingElse) {
  fs::copy_file(fixture("mono16k.wav"), env_.root() / "MONO.WAV");
  fs::copy_file(fixture("mono16k.wav"), env_.root() / "mono");
  fs::copy_file(fixture("mono16k.wav"), env_.root() / "mono.Wav");
  struct Case {
    std::string path, extension;
  } cases[] = {
      {fixture("stereo44k.wav"), "wav"},     {fixture("stereo16k.wav"), "wav"},
      {fixture("mono44k.wav"), "wav"},       {fixture("wide16k.wav"), "wav"},
      {fixture("gsm16k.wav"), "wav"},  // no bits per sample
      {fixture("tone.mp3"), "mp3"},          {(env_.root() / "MONO.WAV").string(), "WAV"},
      {(env_.root() / "mono").string(), ""}, {(env_.root() / "mono.Wav").string(), "Wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove(target_);
    auto converted = convert_to_wav({c.path, c.extension}, target_);
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_TRUE(*converted);
    EXPECT_EQ((WavShape{16000, 16, 1}), shape_of(target_));
  }
}

TEST_F(ConvertToWav, FailedConversionLeavesNothingBehind) {
  // Something already at the target shows whether sox ran: a failed run removes the target.
  struct Case {
    std::string path, extension;
  } cases[] = {
      {fixture("gone.mp3"), "mp3"},
      {fixture("nochannels.wav"), "wav"},  // converted, as no channel is stated; sox refuses it
      {fixture("text.txt"), "txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    write_file(target_, "stale");
    auto converted = convert_to_wav({c.path, c.extension}, target_);
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_FALSE(*converted);
    EXPECT_FALSE(fs::exists(target_));
  }
}

// sox ends with 0 also when the disk fills up under it, leaving a WAV that holds less than its
// header states, or an empty file: a failed conversion, whose file goes.
TEST_F(ConvertToWav, ConversionCutShortByAFullDiskIsAFailedOne) {
  struct Case {
    const char* what;
    const char* source;  // 1 s of WAV or 10 s of MP3, 44.1 kHz stereo
    const char* extension;
    const char* disk;
    bool filled;  // before sox starts
    bool converted;
  } cases[] = {
      {"a WAV on 16 KiB", "stereo44k.wav", "wav", "size=16k,nr_inodes=64", false, false},
      {"an MP3 on 256 KiB", "tone.mp3", "mp3", "size=256k,nr_inodes=64", false, false},
      {"an MP3 on a full disk", "tone.mp3", "mp3", "size=256k,nr_inodes=64", true, false},
      {"an MP3 with room", "tone.mp3", "mp3", "size=1m,nr_inodes=64", false, true},
  };
  const fs::path dir = env_.root() / "disk";
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SmallTmpfs disk(dir, c.disk);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    if (c.filled) disk.fill_blocks();
    const fs::path target = dir / target_.filename();
    auto converted = convert_to_wav({fixture(c.source), c.extension}, target);
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_EQ(c.converted, *converted);
    EXPECT_EQ(c.converted, fs::exists(target));
    if (c.converted) {
      EXPECT_EQ(10, probe_duration(target.string(), "wav").value_or(-1));
    }
  }
}

// 20 s of noise in each kind sox converts; for MP3 and FLAC also as a file that states its
// length otherwise, or not at all.
class TwentySeconds {
 public:
  static const fs::path& dir() {
    static TwentySeconds sources;
    return sources.dir_;
  }

 private:
  TwentySeconds() : dir_(Fixtures::dir() / "twenty") {
    fs::create_directories(dir_);
    auto noise = [&](std::vector<std::string> format, const char* name) {
      format.insert(format.begin(), "-n");
      format.insert(format.end(), {at(name), "synth", "20", "pinknoise", "vol", "0.3"});
      Fixtures::sox(format);
    };
    noise({"-r", "44100", "-c", "2", "-b", "16"}, "stereo44k.wav");
    noise({"-r", "22050", "-c", "1", "-C", "32"}, "mono22k.mp3");  // no Xing frame: the bit rate's estimate
    noise({"-r", "22050", "-c", "1", "-C", "-4.2"}, "vbr22k.mp3");  // the length of its Xing frame
    noise({"-r", "44100", "-c", "2"}, "stereo44k.mp3");
    noise({"-r", "8000", "-c", "1", "-C", "8"}, "mono8k.mp3");
    noise({"-r", "44100", "-c", "2"}, "stereo44k.flac");
    noise({"-r", "44100", "-c", "2"}, "stereo44k.ogg");
    // STREAMINFO's total of samples, the low 4 bits of its 14th byte and the 4 after it, 0:
    // a length the encoder did not know.
    std::string flac = read_file(at("stereo44k.flac"));
    flac[8 + 13] = static_cast<char>(flac[8 + 13] & 0xf0);
    flac.replace(8 + 14, 4, std::string(4, '\0'));
    write_file(at("nolength.flac"), flac);
  }
  std::string at(const char* name) { return (dir_ / name).string(); }

  fs::path dir_;
};

std::string twenty(const char* name) { return (TwentySeconds::dir() / name).string(); }

// sox can end with 0 and a WAV whose header matches the part of the audio it holds: the disk
// filled up under it, and had room again by the time the WAV was looked at. What counts is the
// length the source states: a frame and a sixteenth less for MPEG audio, whose decoder leaves
// out the last frame; a sample for the rest. A source that states no length is judged as before.
TEST_F(ConvertToWav, ConversionCutShortAfterSoxRanIsAFailedOne) {
  struct Case {
    const char* source;
    std::int64_t keep, drop;  // output frames at 16 kHz
    bool converted;
  } cases[] = {
      {"stereo44k.wav", -1, 0, true},       {"stereo44k.wav", -1, 2, false},
      {"stereo44k.wav", 48000, 0, false},   {"mono22k.mp3", -1, 0, true},
      {"mono22k.mp3", -1, 418, false},  // one more MPEG-2 frame of 576 at 22.05 kHz
      {"mono22k.mp3", 48000, 0, false},     {"vbr22k.mp3", -1, 0, true},
      {"vbr22k.mp3", -1, 500, false},       {"vbr22k.mp3", 48000, 0, false},
      {"stereo44k.mp3", -1, 0, true},       {"stereo44k.mp3", -1, 418, false},
      {"mono8k.mp3", -1, 0, true},          {"mono8k.mp3", -1, 1152, false},
      {"stereo44k.flac", -1, 0, true},      {"stereo44k.flac", -1, 2, false},
      {"stereo44k.flac", 48000, 0, false},  {"stereo44k.ogg", -1, 0, true},
      {"stereo44k.ogg", -1, 2, false},      {"stereo44k.ogg", 48000, 0, false},
      {"nolength.flac", 48000, 0, true},  // nothing tells it from a 3 s source
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} keeping {} frames, dropping {}", c.source, c.keep, c.drop));
    testing::CutShort cut({c.keep, c.drop, {}});
    const std::string path = twenty(c.source);
    auto converted = convert_to_wav({path, fs::path(path).extension().string().substr(1)}, target_);
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_EQ(c.converted, *converted);
    EXPECT_EQ(c.converted, fs::exists(target_));
  }
}

// The same with the real sox on a small tmpfs: it filled the disk and ended with 0, and the file
// another program held there was removed before the result was looked at.
TEST_F(ConvertToWav, ConversionCutShortByADiskFreedSinceIsAFailedOne) {
  const fs::path dir = env_.root() / "disk";
  fs::create_directories(dir);
  const fs::path other = dir / "other";
  testing::CutShort freeing({-1, 0, other});
  for (const char* source : {"mono22k.mp3", "vbr22k.mp3", "stereo44k.wav", "stereo44k.ogg"}) {
    SCOPED_TRACE(source);
    testing::SmallTmpfs disk(dir, "size=512k,nr_inodes=64");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    write_file(other, std::string(256 << 10, 'x'));
    const fs::path target = dir / target_.filename();
    const std::string path = twenty(source);
    auto converted = convert_to_wav({path, fs::path(path).extension().string().substr(1)}, target);
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_FALSE(*converted);
    EXPECT_FALSE(fs::exists(target));
  }
}

// ramfs and a tmpfs without a limit state no size (all of statvfs's block counts 0) and take
// every write: a conversion there is whole, also of a source that states no length, which only
// a full disk could tell cut short.
TEST_F(ConvertToWav, ConversionOnAFileSystemWithoutSizesIsWhole) {
  struct Case {
    const char* type;
    const char* options;
    const char* source;
  } cases[] = {
      {"ramfs", "", "nolength.flac"},     {"ramfs", "", "stereo44k.wav"},
      {"tmpfs", "size=0", "nolength.flac"}, {"tmpfs", "size=0", "mono22k.mp3"},
  };
  const fs::path dir = env_.root() / "disk";
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.type, c.options, c.source));
    testing::SmallTmpfs disk(dir, c.options, c.type);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path target = dir / target_.filename();
    const std::string path = twenty(c.source);
    auto converted = convert_to_wav({path, fs::path(path).extension().string().substr(1)}, target);
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_TRUE(*converted);
    EXPECT_EQ((WavShape{16000, 16, 1}), shape_of(target));
    EXPECT_EQ(20, probe_duration(target.string(), "wav").value_or(-1));
  }
}

TEST_F(ConvertToWav, UnreadableWavIsAnErrorWithoutSox) {
  struct Case {
    std::string path, error;
  } cases[] = {
      {fixture("gone.wav"), "No such file or directory (os error 2)"},
      {fixture("damaged.wav"), "Invalid data found when processing input"},
      {fixture("text.wav"), "Invalid data found when processing input"},
      {fixture("mono16k.wav") + std::string("\0.wav", 5), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    write_file(target_, "stale");
    auto converted = convert_to_wav({c.path, "wav"}, target_);
    ASSERT_FALSE(converted);
    EXPECT_EQ(c.error, converted.error().message);
    EXPECT_EQ("stale", read_file(target_));  // sox never ran
  }
}

// A FIFO put where the queued file was: sox (and the recogniser after it) would wait for a
// writer without end, so neither gets it.
TEST_F(ConvertToWav, FifoInPlaceOfTheSourceIsAnErrorWithoutSox) {
  FifoGuard wav(env_.root() / "pipe.wav");
  FifoGuard mp3(env_.root() / "pipe.mp3");
  fs::create_symlink(mp3.path(), env_.root() / "link.flac");
  const std::pair<std::string, std::string> sources[] = {
      {wav.path().string(), "wav"},
      {mp3.path().string(), "mp3"},
      {(env_.root() / "link.flac").string(), "flac"},
      {"/dev/zero", ""},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.first);
    write_file(target_, "stale");
    auto converted = convert_to_wav(source, target_);
    ASSERT_FALSE(converted);
    EXPECT_EQ("Invalid data found when processing input", converted.error().message);
    EXPECT_EQ("stale", read_file(target_));  // sox never ran
  }
  EXPECT_FALSE(wav.fired()) << "the probe waited for a writer";
  EXPECT_FALSE(mp3.fired()) << "sox waited for a writer";
}

// sox reads rules of its own into an input's name: one ending in ".m3u" or ".pls", also before
// its last "?", is a playlist, and a web address listed in it is fetched through a shell command
// line; wildcards and braces name other files. Such an MP3, with such a line after its frames,
// is still an MP3 to the reader, so it could be queued: each is converted as the one file it
// names, and no command runs.
TEST_F(ConvertToWav, NamesAreNeverReadAsMoreThanTheFile) {
  const fs::path pwned = env_.root() / "PWNED";
  const std::string address = fmt::format("http://a\"||touch '{}'||\"", pwned.string());
  const std::string mp3 = read_file(fixture("tone.mp3"));  // 10 s
  const std::string wav = read_file(fixture("stereo44k.wav"));  // 1 s
  // What a wildcard or a brace below would match: 10 s each.
  for (const char* other : {"a1.wav", "b.wav", "c.wav"}) fs::copy_file(fixture("mono16k.wav"), env_.root() / other);
  struct Case {
    std::string name, extension, content;
    std::int32_t seconds;
  } cases[] = {
      {"talk.m3u", "m3u", mp3 + "\n" + address + "\n", 10},
      {"TALK.M3U", "M3U", mp3 + "\n" + address + "\n", 10},
      {"talk.Pls", "Pls", mp3 + "\n[playlist]\nFile1=" + address + "\n", 10},
      {"talk.pls?.mp3", "mp3", mp3 + "\n[playlist]\nFile1=" + address + "\n", 10},
      {"b.m3u?x.mp3", "mp3", mp3 + "\n" + address + "\n", 10},
      {"a[1].wav", "wav", wav, 1},
      {"{b,c}.wav", "wav", wav, 1},
      {"*.wav", "wav", wav, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (env_.root() / c.name).string();
    write_file(path, c.content);
    auto seconds = probe_duration(path, c.extension);
    EXPECT_TRUE(seconds) << seconds.error().message;  // create would queue it
    fs::remove(target_);
    auto converted = convert_to_wav({path, c.extension}, target_);
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_TRUE(*converted);
    EXPECT_EQ((WavShape{16000, 16, 1}), shape_of(target_));
    EXPECT_EQ(c.seconds, probe_duration(target_.string(), "wav").value_or(-1));
    EXPECT_FALSE(fs::exists(pwned));
    fs::remove(pwned);
    fs::remove(path);  // "*.wav" would otherwise be matched by the next names
  }
}

TEST_F(ConvertToWav, MonoSixteenKiloHertzReadyWhateverTheName) {
  // The ready source is judged by its track, not its size or name.
  fs::copy_file(fixture("f175999.wav"), env_.root() / "short name.wav");
  auto converted = convert_to_wav({(env_.root() / "short name.wav").string(), "wav"}, target_);
  ASSERT_TRUE(converted);
  EXPECT_FALSE(*converted);
  EXPECT_FALSE(fs::exists(target_));
}

// sox would run a name that begins with "|" as a command and read "-x.mp3" as options.
TEST_F(ConvertToWav, RelativeNamesAreConvertedAsFiles) {
  const fs::path saved = fs::current_path();
  fs::current_path(env_.root());
  for (const char* name : {"|touch x.mp3", "-x.mp3"}) {
    SCOPED_TRACE(name);
    fs::copy_file(fixture("tone.mp3"), env_.root() / name);
    fs::remove(target_);
    auto converted = convert_to_wav({name, "mp3"}, target_);
    ASSERT_TRUE(converted) << converted.error().message;
    EXPECT_TRUE(*converted);
    EXPECT_EQ((WavShape{16000, 16, 1}), shape_of(target_));
  }
  fs::current_path(saved);
  EXPECT_FALSE(fs::exists(env_.root() / "x.mp3"));
}

}  // namespace
}  // namespace vocalith
