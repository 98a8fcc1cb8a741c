#pragma once
// The other X11 applications of the selection and typing tests: xclip as a clipboard user,
// xmodmap for the keyboard mapping, and the python helpers in tests/fakes (a key recorder on the
// RECORD extension, a GTK entry). Each runs as a real process, ended by its own PID.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bus_peer.h"
#include "scoped_env.h"

namespace vellamor::test {

using namespace std::chrono_literals;

// A started program: its standard output, when captured, is read line by line; standard input
// and error are /dev/null.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool capture = true) {
    int fds[2] = {-1, -1};
    if (capture && pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(capture ? fds[1] : null, 1);
      dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (capture) {
      close(fds[1]);
      out_ = fds[0];
    }
  }
  Child(const Child&) = delete;
  ~Child() {
    stop();
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }

  // The next line of output, or nothing when none comes within the limit or the output ended.
  std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, n);
    }
  }
  // Skips lines until one equals `want`.
  bool wait_for_line(const std::string& want, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())))
      if (*l == want) return true;
    return false;
  }
  bool exited() {
    if (pid_ <= 0) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

struct RunResult {
  int status = -1;
  std::string out;
};

inline RunResult run(const std::string& command) {
  RunResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// xclip's name for a selection.
inline const char* xclip_name(bool clipboard) { return clipboard ? "clipboard" : "primary"; }

// What xclip reads from the selection in the given target; nothing when it fails (no owner,
// the target refused).
inline std::optional<std::string> xclip_read(bool clipboard, const std::string& target = "UTF8_STRING") {
  auto r = run(std::string("timeout 20 xclip -o -selection ") + xclip_name(clipboard) + " -t '" + target + "' 2>/dev/null");
  if (r.status != 0) return std::nullopt;
  return r.out;
}

inline std::vector<std::string> xclip_targets(bool clipboard) {
  std::vector<std::string> out;
  auto listed = xclip_read(clipboard, "TARGETS");
  if (!listed) return out;
  std::istringstream in(*listed);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// xclip owning a selection with the bytes of a file in one target, in the foreground, until
// another client takes the selection or the test ends it.
class XclipOwner {
 public:
  XclipOwner(bool clipboard, const std::string& bytes, const std::string& target = "UTF8_STRING")
      : file_(written(dir_.path() / "content", bytes)),
        child_({"xclip", "-quiet", "-i", "-selection", xclip_name(clipboard), "-t", target, file_.string()}, false) {
    ready_ = eventually([&] { return xclip_read(clipboard, target) == bytes; });
  }
  bool ready() const { return ready_; }
  void stop() { child_.stop(); }

 private:
  static std::filesystem::path written(const std::filesystem::path& path, const std::string& bytes) {
    write_bytes(path, bytes);
    return path;
  }
  TempDir dir_;
  std::filesystem::path file_;
  Child child_;
  bool ready_ = false;
};

// A GTK application (tests/fakes/selection_owner.py) owning a selection in several forms at once,
// which xclip cannot. A form is given as target and bytes, or target and "!refuse" / "!silent".
class FormsOwner {
 public:
  FormsOwner(bool clipboard, const std::vector<std::pair<std::string, std::string>>& forms)
      : child_(argv(clipboard, forms)) {
    ready_ = child_.wait_for_line("owned");
  }
  bool ready() const { return ready_; }

 private:
  std::vector<std::string> argv(bool clipboard, const std::vector<std::pair<std::string, std::string>>& forms) {
    std::vector<std::string> args{"python3", fake_script("selection_owner.py"), clipboard ? "CLIPBOARD" : "PRIMARY"};
    for (std::size_t i = 0; i < forms.size(); ++i) {
      const auto& [target, bytes] = forms[i];
      if (bytes.starts_with('!')) {
        args.push_back(target + bytes);
        continue;
      }
      const auto file = dir_.path() / std::to_string(i);
      write_bytes(file, bytes);
      args.push_back(target + "=" + file.string());
    }
    return args;
  }
  TempDir dir_;
  Child child_;
  bool ready_ = false;
};

// Bytes that no text reading would pass through unharmed: every byte value, NULs included.
inline std::string binary_bytes(std::size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xFF);
  return bytes;
}

// The key codes whose mapping lists the keysym name (xmodmap -pke).
inline std::vector<int> keycodes_of(const std::string& keysym) {
  std::vector<int> codes;
  std::istringstream in(run("xmodmap -pke").out);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string word, eq;
    int code;
    if (!(words >> word >> code >> eq) || word != "keycode") continue;
    while (words >> word)
      if (word == keysym) {
        codes.push_back(code);
        break;
      }
  }
  return codes;
}

// Changes the server's keyboard mapping through xmodmap and puts back, after, every key it changed.
class KeymapChange {
 public:
  KeymapChange() : saved_(run("xmodmap -pke").out) {}
  // Only the keys that differ now are written back. Each key written is a mapping change that the
  // window manager reloads its bindings for: a whole keymap of them kept openbox busy for half a
  // minute, and a window mapped meanwhile did not get the focus.
  ~KeymapChange() {
    const auto now = lines_by_keycode(run("xmodmap -pke").out);
    std::string changed;
    for (const auto& [code, line] : lines_by_keycode(saved_)) {
      auto at = now.find(code);
      if (at == now.end() || at->second != line) changed += line + "\n";
    }
    if (changed.empty()) return;
    const auto file = dir_.path() / "keymap";
    write_bytes(file, changed);
    run("xmodmap " + file.string());
  }
  bool apply(const std::string& expression) { return run("xmodmap -e '" + expression + "' 2>&1").status == 0; }
  // Takes the keysym off every key that carries it.
  bool remove_keysym(const std::string& keysym) {
    for (int code : keycodes_of(keysym))
      if (!apply("keycode " + std::to_string(code) + " =")) return false;
    return keycodes_of(keysym).empty();
  }

 private:
  static std::map<int, std::string> lines_by_keycode(const std::string& keymap) {
    std::map<int, std::string> lines;
    std::istringstream in(keymap);
    for (std::string l; std::getline(in, l);) {
      std::istringstream words(l);
      std::string word;
      int code;
      if (words >> word >> code && word == "keycode") lines[code] = l;
    }
    return lines;
  }

  TempDir dir_;
  std::string saved_;
};

// A second X client holding a passive grab on the root window, as another application holding a
// global shortcut would, or with {"--keyboard"} an active grab of the whole keyboard
// (tests/fakes/x11_grab_holder.py): answer() is "grabbed", or "refused" when the server said
// BadAccess. The grab lasts as long as the object, or until let_go().
class GrabHolder {
 public:
  explicit GrabHolder(std::vector<std::string> args) {
    std::vector<std::string> argv = {"python3", fake_script("x11_grab_holder.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.emplace(argv);
    answer_ = child_->line(30s).value_or("no answer");
  }
  const std::string& answer() const { return answer_; }
  // What it printed after its answer (with --keyboard: the keys its grab took).
  std::optional<std::string> line(std::chrono::milliseconds limit) { return child_->line(limit); }
  // Ends it, which lets its grab go.
  void let_go() { child_->stop(); }

 private:
  std::optional<Child> child_;
  std::string answer_;
};

inline bool xdotool(const std::string& args) { return run("xdotool " + args).status == 0; }

}  // namespace vellamor::test
