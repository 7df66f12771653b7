// Stand-in for the recogniser's command line, installed as `whisper` beside the tests.
//   -m MODEL  -f INPUT  -l LANG  -otxt|-osrt|-olrc  -of BASE  -ng
// Fails like the real one, in its order: a missing input ends with 2; an unknown argument, or a
// language other than "auto" and the real one's 100 names (compared in lower case), prints an
// error and the usage and ends with 0; a missing model, or one without the ggml magic, ends
// with 3; audio it can't decode (not WAV, MP3, FLAC or Ogg by its first bytes) and a result file
// it can't open are reported and skipped, ending with 0 and no result. Writes BASE.<ext> for each
// format flag given (BASE defaults to INPUT), without checking the writes: on a full disk the
// file is left short or empty, with no word and exit 0. Audio it decodes it takes whole, at any
// rate and channel count.
// Controlled by the environment:
//   VOCALITH_STANDIN_LOG        appends its arguments (argv[1..]) as one JSON array per line
//   VOCALITH_STANDIN_FDS        writes the descriptors it was started with as a JSON array there
//   VOCALITH_STANDIN_EXIT       exit code after the run (default 0); the output is still written
//   VOCALITH_STANDIN_NO_OUTPUT  "1": write nothing, exit 0
//   VOCALITH_STANDIN_SLEEP_MS   sleep this long before writing
//   VOCALITH_STANDIN_SILENT     "1": the audio holds no speech, so each result has no segment (an
//                               empty text or SRT, an LRC of its first line only)
//   VOCALITH_STANDIN_KEEP_INPUT a folder: copies the audio it read there, named by BASE's file
//                               name with ".input" added
//   VOCALITH_STANDIN_PROCESS    writes {"pid","pgid","blocked","ignored"} of itself there (the
//                               last two: the signals blocked and ignored at its start)
//   VOCALITH_STANDIN_CHILD      forks a child that ignores SIGTERM and sleeps for 120 s, and
//                               writes {"pid","pgid"} of that child there
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// A switch of the environment: on when set to "1".
bool on(const char* name) {
  const char* v = env(name);
  return v && std::string_view(v) == "1";
}

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string head_of(const std::string& path, std::size_t n) {
  std::string head(n, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// The ggml file magic 0x67676d6c, as it lies on disk (little-endian). Opened as the real one
// opens it, so a FIFO keeps it waiting for a writer.
bool is_model(const std::string& path) { return head_of(path, 4) == "lmgg"; }

bool decodable(const std::string& path) {
  const std::string h = head_of(path, 12);
  auto at = [&](std::size_t i) { return i < h.size() ? static_cast<unsigned char>(h[i]) : 0; };
  return (h.starts_with("RIFF") && h.substr(8, 4) == "WAVE") || h.starts_with("fLaC") ||
         h.starts_with("OggS") || h.starts_with("ID3") || (at(0) == 0xFF && (at(1) & 0xE0) == 0xE0);
}

// The real recogniser's language names; it also takes its codes, which the program never sends.
constexpr std::array<std::string_view, 100> kLanguages{
    "english",        "chinese",        "german",         "spanish",        "russian",        "korean",
    "french",         "japanese",       "portuguese",     "turkish",        "polish",         "catalan",
    "dutch",          "arabic",         "swedish",        "italian",        "indonesian",     "hindi",
    "finnish",        "vietnamese",     "hebrew",         "ukrainian",      "greek",          "malay",
    "czech",          "romanian",       "danish",         "hungarian",      "tamil",          "norwegian",
    "thai",           "urdu",           "croatian",       "bulgarian",      "lithuanian",     "latin",
    "maori",          "malayalam",      "welsh",          "slovak",         "telugu",         "persian",
    "latvian",        "bengali",        "serbian",        "azerbaijani",    "slovenian",      "kannada",
    "estonian",       "macedonian",     "breton",         "basque",         "icelandic",      "armenian",
    "nepali",         "mongolian",      "bosnian",        "kazakh",         "albanian",       "swahili",
    "galician",       "marathi",        "punjabi",        "sinhala",        "khmer",          "shona",
    "yoruba",         "somali",         "afrikaans",      "occitan",        "georgian",       "belarusian",
    "tajik",          "sindhi",         "gujarati",       "amharic",        "yiddish",        "lao",
    "uzbek",          "faroese",        "haitian creole", "pashto",         "turkmen",        "nynorsk",
    "maltese",        "sanskrit",       "luxembourgish",  "myanmar",        "tibetan",        "tagalog",
    "malagasy",       "assamese",       "tatar",          "hawaiian",       "lingala",        "hausa",
    "bashkir",        "javanese",       "sundanese",      "cantonese",
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool known_language(const std::string& lang) {
  return lang == "auto" || std::find(kLanguages.begin(), kLanguages.end(), lang) != kLanguages.end();
}

// Renamed into place: a caller that doesn't wait for this process sees all of it or nothing.
void write_record(const std::string& path, const nlohmann::json& record) {
  const std::string part = path + ".part";
  std::ofstream(part) << record.dump() << '\n';
  std::rename(part.c_str(), path.c_str());
}

// The descriptors open at start, without the one that reads the list.
void record_descriptors(const std::string& path) {
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (const int fd = std::atoi(entry->d_name); fd != own) fds.push_back(fd);
    }
    closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  write_record(path, fds);
}

void record_process(const std::string& path) {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  nlohmann::json blocked = nlohmann::json::array(), ignored = nlohmann::json::array();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) blocked.push_back(sig);
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) ignored.push_back(sig);
  }
  write_record(path, {{"pid", getpid()}, {"pgid", getpgrp()}, {"blocked", blocked}, {"ignored", ignored}});
}

// A child of the recogniser's own that only SIGKILL ends.
void fork_stubborn_child(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGTERM, SIG_IGN);
    sleep(120);
    _exit(0);
  }
  if (child > 0) write_record(path, {{"pid", child}, {"pgid", getpgid(child)}});
}

int usage(const char* program) {
  std::fprintf(
      stderr,
      "\nusage: %s [options] file0.wav file1.wav ...\n\n"
      "  -m FNAME   model path\n  -f FNAME   input file\n  -l LANG    spoken language\n"
      "  -otxt      output result in a text file\n  -osrt      output result in a srt file\n"
      "  -olrc      output result in a lrc file\n  -of FNAME  output file path without extension\n"
      "  -ng        do not use gpu\n\n",
      program);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* fds = env("VOCALITH_STANDIN_FDS")) record_descriptors(fds);
  if (const char* process = env("VOCALITH_STANDIN_PROCESS")) record_process(process);
  if (const char* child = env("VOCALITH_STANDIN_CHILD")) fork_stubborn_child(child);
  if (const char* log = env("VOCALITH_STANDIN_LOG")) {
    nlohmann::json line = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) line.push_back(argv[i]);
    std::ofstream(log, std::ios::app)
        << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }

  std::string model, input, base;
  std::optional<std::string> language;  // lower-cased, as the real one reads it
  std::vector<std::string> exts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "-m" && has_value)
      model = argv[++i];
    else if (a == "-f" && has_value)
      input = argv[++i];
    else if (a == "-l" && has_value)
      language = lower(argv[++i]);
    else if (a == "-of" && has_value)
      base = argv[++i];
    else if (a == "-otxt")
      exts.push_back("txt");
    else if (a == "-osrt")
      exts.push_back("srt");
    else if (a == "-olrc")
      exts.push_back("lrc");
    else if (a == "-ng") {
    } else {
      std::fprintf(stderr, "error: unknown argument: %s\n", a.c_str());
      return usage(argv[0]);
    }
  }
  if (!is_file(input)) {
    std::fprintf(stderr, "error: input file not found '%s'\n", input.c_str());
    std::fprintf(stderr, "error: no input files specified\n");
    usage(argv[0]);
    return 2;
  }
  if (language && !known_language(*language)) {
    std::fprintf(stderr, "error: unknown language '%s'\n", language->c_str());
    return usage(argv[0]);
  }
  if (!is_model(model)) {
    std::fprintf(stderr, "error: failed to initialize whisper context\n");
    return 3;
  }
  if (!decodable(input)) {
    std::fprintf(stderr, "error: failed to read audio file '%s'\n", input.c_str());
    return 0;
  }
  if (const char* ms = env("VOCALITH_STANDIN_SLEEP_MS"))
    usleep(std::strtoul(ms, nullptr, 10) * 1000);
  if (on("VOCALITH_STANDIN_NO_OUTPUT")) return 0;

  if (base.empty()) base = input;
  if (const char* keep = env("VOCALITH_STANDIN_KEEP_INPUT")) {
    const auto slash = base.rfind('/');
    std::ofstream(std::string(keep) + "/" + base.substr(slash == std::string::npos ? 0 : slash + 1) + ".input",
                  std::ios::binary)
        << std::ifstream(input, std::ios::binary).rdbuf();
  }
  const bool silent = on("VOCALITH_STANDIN_SILENT");
  for (const auto& ext : exts) {
    const std::string name = base + "." + ext;
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {  // the real one reports it and goes on: still exit 0
      std::fprintf(stderr, "open: failed to open '%s' for writing\n", name.c_str());
      continue;
    }
    // Like the real one, nothing here looks at whether the writes succeed.
    if (ext == "lrc") out << "[by:whisper.cpp]\n";
    if (silent) continue;
    if (ext == "srt")
      out << "1\n00:00:00,000 --> 00:00:01,000\n transcript of " << input << "\n\n";
    else if (ext == "lrc")
      out << "[00:00.00] transcript of " << input << "\n";
    else
      out << " transcript of " << input << "\n";
  }
  const char* code = env("VOCALITH_STANDIN_EXIT");
  return code ? std::atoi(code) : 0;
}
