// The container reading of probe_duration and of convert_to_wav's inspection, each against the
// cheapest libavformat calls that give the same figures, on the same files in the same run; and
// probe_duration alone on files far larger than their audio (BM_ProbeDurationOversized).
//   vocalith_media_bench [google benchmark flags]
// Needs /usr/bin/sox (with MP3 support) to make its files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/media.hpp"
#include "runner/process.hpp"

namespace {

namespace fs = std::filesystem;

// A file far larger than its audio, and what probe_duration answers for it (-1: an error).
struct Oversized {
  std::string path, extension;
  int seconds;
};

struct Files {
  fs::path dir;
  std::string wav, mp3, target;
  std::vector<Oversized> oversized;
  Files() {
    av_log_set_level(AV_LOG_ERROR);  // the find_stream_info figures would print on every pass
    std::string tmpl = (fs::temp_directory_path() / "vocalith-media-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    wav = (dir / "talk.wav").string();
    mp3 = (dir / "talk.mp3").string();
    target = (dir / "target.wav").string();
    sox({"-n", "-r", "16000", "-c", "1", "-b", "16", wav, "synth", "60", "sine", "440"});
    sox({"-n", "-r", "44100", "-c", "2", mp3, "synth", "60", "sine", "440"});
    // The WAV followed by sparse zeros; its header with a data size of 0xFFFFFFD3 in a sparse
    // 100 GiB file; a sparse GiB of zeros named like an MP3.
    constexpr std::uintmax_t kMiB = 1 << 20;
    for (std::uintmax_t padding : {8 * kMiB, 64 * kMiB}) {
      auto path = dir / fmt::format("padded{}m.wav", padding / kMiB);
      fs::copy_file(wav, path);
      fs::resize_file(path, fs::file_size(path) + padding);
      oversized.push_back({path.string(), "wav", 60});
    }
    std::string header(44, '\0');
    std::ifstream(wav, std::ios::binary).read(header.data(), 44);  // sox's 44-byte header
    header.replace(4, 4, "\xff\xff\xff\xff", 4);
    header.replace(40, 4, "\xd3\xff\xff\xff", 4);
    auto claims = dir / "claims.wav";
    std::ofstream(claims, std::ios::binary) << header;
    fs::resize_file(claims, 100 * 1024 * kMiB);
    oversized.push_back({claims.string(), "wav", 134217});
    auto zeros = dir / "x.mp3";
    std::ofstream{zeros};
    fs::resize_file(zeros, 1024 * kMiB);
    oversized.push_back({zeros.string(), "mp3", -1});
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void sox(const std::vector<std::string>& args) {
    if (!vocalith::runner::run_program("/usr/bin/sox", args, "sox failed"))
      throw std::runtime_error("sox failed");
  }
};

const Files& files() {
  static Files f;
  return f;
}

// Each figure: one of ours, then the bare sequence, then ours again, alternating, so that both
// see the same machine; "ratio" is the total time of ours over the bare one's.
template <class Ours, class Bare>
void paired(benchmark::State& state, Ours ours, Bare bare) {
  using clock = std::chrono::steady_clock;
  clock::duration ours_total{}, bare_total{};
  for (auto _ : state) {
    auto t0 = clock::now();
    ours(state);
    auto t1 = clock::now();
    bare(state);
    auto t2 = clock::now();
    ours_total += t1 - t0;
    bare_total += t2 - t1;
  }
  auto ns = [&](clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["ours_ns"] = ns(ours_total);
  state.counters["bare_ns"] = ns(bare_total);
  state.counters["ratio"] = ns(ours_total) / ns(bare_total);
}

// The WAV's rate, bits and channels, and its length, are all known once the input is open.
void bare_open(benchmark::State& state, const std::string& path) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0)
    return state.SkipWithError("open");
  benchmark::DoNotOptimize(ctx->streams[0]->duration);
  avformat_close_input(&ctx);
}

// An MP3 without a Xing frame states neither rate nor length in its header: the first packet
// gives the rate and bit rate, the file size the rest.
void bare_open_read(benchmark::State& state, const std::string& path) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0)
    return state.SkipWithError("open");
  AVPacket* packet = av_packet_alloc();
  if (av_read_frame(ctx, packet) < 0) state.SkipWithError("read");
  benchmark::DoNotOptimize(av_rescale(avio_size(ctx->pb) - packet->pos,
                                      8LL * ctx->streams[0]->codecpar->sample_rate,
                                      ctx->streams[0]->codecpar->bit_rate));
  av_packet_free(&packet);
  avformat_close_input(&ctx);
}

void BM_ConvertToWavInspection(benchmark::State& state) {
  const auto& f = files();
  paired(
      state,
      [&](benchmark::State& s) {
        auto converted = vocalith::convert_to_wav({f.wav, "wav"}, f.target);
        if (!converted || *converted) s.SkipWithError("the WAV was not taken as it is");
      },
      [&](benchmark::State& s) { bare_open(s, f.wav); });
}

void BM_ProbeDurationWav(benchmark::State& state) {
  const auto& f = files();
  paired(
      state,
      [&](benchmark::State& s) {
        auto seconds = vocalith::probe_duration(f.wav, "wav");
        if (!seconds || *seconds != 60) s.SkipWithError("wrong length");
      },
      [&](benchmark::State& s) { bare_open(s, f.wav); });
}

void BM_ProbeDurationMp3(benchmark::State& state) {
  const auto& f = files();
  paired(
      state,
      [&](benchmark::State& s) {
        auto seconds = vocalith::probe_duration(f.mp3, "mp3");
        if (!seconds || *seconds != 60) s.SkipWithError("wrong length");
      },
      [&](benchmark::State& s) { bare_open_read(s, f.mp3); });
}

// For scale: what reading the stream information on top of the bare open would cost.
void BM_FindStreamInfo(benchmark::State& state) {
  const std::string& path = state.range(0) ? files().mp3 : files().wav;
  paired(
      state,
      [&](benchmark::State& s) {
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0)
          return s.SkipWithError("open");
        avformat_find_stream_info(ctx, nullptr);
        avformat_close_input(&ctx);
      },
      [&](benchmark::State& s) { bare_open(s, path); });
}

// One figure per file, in the order above: there is no bare sequence to pair with, as
// libavformat's own open steps through the same zeros without end.
void BM_ProbeDurationOversized(benchmark::State& state) {
  const Oversized& file = files().oversized.at(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto seconds = vocalith::probe_duration(file.path, file.extension);
    if (seconds ? *seconds != file.seconds : file.seconds != -1)
      state.SkipWithError("wrong answer");
  }
  state.SetLabel(fs::path(file.path).filename().string());
}

BENCHMARK(BM_ConvertToWavInspection);
BENCHMARK(BM_ProbeDurationWav);
BENCHMARK(BM_ProbeDurationMp3);
BENCHMARK(BM_FindStreamInfo)->Arg(0)->Arg(1)->ArgName("mp3");
BENCHMARK(BM_ProbeDurationOversized)
    ->DenseRange(0, 3)
    ->ArgName("file")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
