// Checks that tests/harness/world builds the world each suite asks for, and nothing more.
// One binary; ctest runs each group of suites under the world options it needs (see
// tests/harness/harness_tests.cmake), selected with --gtest_filter.

#include <gtest/gtest.h>

// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <alsa/asoundlib.h>
#include <dbus/dbus.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An unset variable and one set to nothing both come back as "", so tests that care about the
// difference ask has_env.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool has_env(const char* name) { return std::getenv(name) != nullptr; }

std::string world() { return env("VELLAMOR_WORLD"); }

// Runs a shell command and gives its standard output and exit status.
struct Output {
  std::string out;
  // Stays -1 when popen fails, and run also sets it to -1 when the shell was killed by a signal,
  // so a check for status 0 fails in both cases.
  int status = -1;
};
// Only standard output goes through the pipe; a caller that wants error messages in `out` adds
// 2>&1 to its command. The pipe is read to its end before pclose, so a command with much output
// cannot stall on a full pipe while we wait for it.
Output run(const std::string& command) {
  Output o;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// ----- D-Bus (libdbus, private connection so that each test starts clean) ------------------

struct ConnCloser {
  // libdbus wants a private connection closed before its last reference is dropped, so the order
  // of these two calls matters. A shared connection must not be closed this way.
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Conn = std::unique_ptr<DBusConnection, ConnCloser>;

// Owns a DBusError: libdbus needs it initialised before it is passed to a call, and the strings in
// it are released with it. name() returns a copy, which may outlive the Err.
struct Err {
  DBusError e;
  Err() { dbus_error_init(&e); }
  ~Err() { dbus_error_free(&e); }
  std::string name() const { return dbus_error_is_set(&e) ? e.name : ""; }
};

// Returns null when the bus cannot be reached or refuses the registration that
// dbus_bus_get_private performs; `error`, if given, then gets "name: message" and is otherwise
// left alone.
Conn session_bus(std::string* error = nullptr) {
  Err err;
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &err.e);
  if (!c) {
    if (error) *error = err.name() + ": " + (err.e.message ? err.e.message : "");
    return nullptr;
  }
  // Connections obtained through dbus_bus_get_private end the process by default when the bus goes
  // away, which would take the whole test binary down instead of failing one test.
  dbus_connection_set_exit_on_disconnect(c, false);
  return Conn(c);
}

struct MsgUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Msg = std::unique_ptr<DBusMessage, MsgUnref>;

// Calls a method of the bus itself with one optional string argument.
Msg bus_call(DBusConnection* c, const char* method, const char* arg, std::string* error_name,
             std::optional<uint32_t> flags = std::nullopt) {
  // `flags` is looked at only together with `arg`: the one call that uses it, StartServiceByName,
  // takes a string followed by a uint32. Passing flags without a string sends no arguments.
  Msg m(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method));
  if (arg) {
    dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    if (flags) {
      uint32_t f = *flags;
      dbus_message_append_args(m.get(), DBUS_TYPE_UINT32, &f, DBUS_TYPE_INVALID);
    }
  }
  Err err;
  // Blocks for up to 25 seconds. An error reply also comes back as null with the error set, so a
  // null Msg means that *error_name says why, and a non-null one leaves it "".
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m.get(), 25000, &err.e);
  if (error_name) *error_name = err.name();
  return Msg(reply);
}

// The names are sorted so that a caller can compare the result with a literal list, whatever order
// the bus answers in. A failed call records a test failure and gives an empty list.
std::vector<std::string> activatable_names(DBusConnection* c) {
  std::vector<std::string> names;
  std::string error;
  Msg reply = bus_call(c, "ListActivatableNames", nullptr, &error);
  EXPECT_TRUE(reply) << error;
  if (!reply) return names;
  char** list = nullptr;
  int n = 0;
  Err err;
  // libdbus allocates the array and its strings for us; they are copied into `names` before the
  // whole array is freed.
  if (dbus_message_get_args(reply.get(), &err.e, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list, &n,
                            DBUS_TYPE_INVALID)) {
    for (int i = 0; i < n; ++i) names.emplace_back(list[i]);
    dbus_free_string_array(list);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool name_has_owner(DBusConnection* c, const char* name) {
  std::string error;
  Msg reply = bus_call(c, "NameHasOwner", name, &error);
  EXPECT_TRUE(reply) << error;
  // libdbus writes a BOOLEAN as a dbus_bool_t, which is wider than bool, so the variable must have
  // that type. Without a reply it stays false.
  dbus_bool_t owned = false;
  if (reply) dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID);
  return owned;
}

// StartServiceByName: "" on success, else the error name.
std::string start_service(DBusConnection* c, const char* name) {
  std::string error;
  // The method's signature is string plus uint32, so the 0 must be sent even though it asks for
  // nothing. A service that already runs also gets a normal reply and counts as success.
  Msg reply = bus_call(c, "StartServiceByName", name, &error, 0u);
  return reply ? "" : error;
}

// Names that a plain session bus on a desktop would activate by itself.
const char* const kDesktopServices[] = {
    "org.freedesktop.portal.Desktop", "org.freedesktop.secrets", "org.freedesktop.impl.portal.desktop.gtk",
    "org.a11y.Bus", "ca.desrt.dconf", "org.gtk.vfs.Daemon", "org.freedesktop.Notifications",
    "org.freedesktop.systemd1", "org.freedesktop.login1"};

// ----- Secret Service -------------------------------------------------------------------------

const SecretSchema* test_schema() {
  // Static, so the returned pointer stays valid for any libsecret call. DONT_MATCH_NAME makes
  // lookups go by the attributes alone, and the entry with a null name ends the attribute list.
  static const SecretSchema schema = {
      "app.vellamor.HarnessTest",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// ----- X11 --------------------------------------------------------------------------------------

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Reads one item of type WINDOW. A property that is missing or has another type still yields
// Success, but with no items, so it ends as nullopt just as a failed request does.
std::optional<Window> window_property(Display* d, Window w, const char* property) {
  Atom atom = XInternAtom(d, property, False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) !=
      Success)
    return std::nullopt;
  std::optional<Window> result;
  // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux. Window is an unsigned
  // long, so the cast reads the right width; a uint32_t would not match the layout in general.
  if (data && n == 1 && format == 32) result = *reinterpret_cast<Window*>(data);
  // The buffer can be non-null even with zero items, so freeing it depends on the pointer and not
  // on `result`.
  if (data) XFree(data);
  return result;
}

std::string utf8_property(Display* d, Window w, const char* property) {
  Atom atom = XInternAtom(d, property, False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string s;
  // The length is counted in 32-bit units: 1024 of them read at most 4096 bytes, and a longer text
  // is cut there. A property of another type than UTF8_STRING gives "".
  if (XGetWindowProperty(d, w, atom, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    s.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return s;
}

// ----- ALSA -------------------------------------------------------------------------------------

struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Opens ALSA's `default` in the configuration the world documents (float, mono, 48 kHz),
// blocking, interleaved read/write.
Pcm open_default(snd_pcm_stream_t dir, std::string* error) {
  snd_pcm_t* raw = nullptr;
  int rc = snd_pcm_open(&raw, "default", dir, 0);
  if (rc < 0) {
    *error = std::string("open: ") + snd_strerror(rc);
    return nullptr;
  }
  // Owned from here on, so the early return below closes the device when the parameters are
  // refused.
  Pcm pcm(raw);
  // The 0 after the rate forbids resampling by alsa-lib, so a device that cannot run at 48000
  // fails here instead of being converted. The last argument is the wanted latency in
  // microseconds: 100000 is 0.1 s, or 4800 frames.
  rc = snd_pcm_set_params(raw, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 48000, 0,
                          100000);
  if (rc < 0) {
    *error = std::string("set params: ") + snd_strerror(rc);
    return nullptr;
  }
  return pcm;
}

// Reads exactly `frames` mono float frames (fewer only on an error, which is recorded).
std::vector<float> read_frames(snd_pcm_t* pcm, size_t frames) {
  std::vector<float> out(frames);
  size_t got = 0;
  while (got < frames) {
    // With one channel a frame is one float, so `got` serves both as frame count and as offset
    // into `out`. A read may return fewer frames than asked, hence the loop.
    snd_pcm_sframes_t n = snd_pcm_readi(pcm, out.data() + got, std::min<size_t>(frames - got, 1000));
    // An overrun stops the stream, and prepare makes it readable again. What was lost leaves a gap
    // in time, but `got` has not moved, so the caller still receives the full number of frames.
    if (n == -EPIPE) {
      snd_pcm_prepare(pcm);
      continue;
    }
    if (n < 0) {
      // A gtest ASSERT needs a function returning void, so the failure is recorded and the frames
      // read so far are returned; callers check the size.
      ADD_FAILURE() << "readi: " << snd_strerror(static_cast<int>(n));
      out.resize(got);
      break;
    }
    got += static_cast<size_t>(n);
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so callers check the size before
// comparing contents.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation drops whatever an earlier round left. The stream is a temporary, so the file is
// flushed and closed before the function returns and a device opened next sees all of it.
void write_file(const std::string& path, const void* data, size_t bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(static_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(bytes));
}

// Random float bit patterns (NaNs and denormals included): the device must not touch them.
std::vector<float> random_samples(size_t n, unsigned seed) {
  // The standard fixes the sequence mt19937 gives for a seed, so every run tests the same samples.
  std::mt19937 gen(seed);
  std::vector<float> v(n);
  for (float& f : v) {
    uint32_t bits = gen();
    // Copies the bits; an assignment would convert the number and give only ordinary values. Since
    // a NaN never equals itself, such data has to be compared with memcmp.
    std::memcpy(&f, &bits, sizeof f);
  }
  return v;
}

}  // namespace

// ===== Always: private dirs and a clean environment ===========================================

TEST(WorldDirs, HomeAndXdgDirsArePrivateDirsInsideTheWorld) {
  const std::string w = world();
  // With an empty world the prefix checked below would be just "/", which every absolute path has.
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(fs::is_directory(w));
  struct stat st {};
  ASSERT_EQ(stat(w.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());

  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    const std::string dir = env(name);
    SCOPED_TRACE(name);
    // rfind with position 0 tests only the start of the string. The added slash keeps a sibling
    // out: "/tmp/w2/home" starts with "/tmp/w" but not with "/tmp/w/".
    EXPECT_EQ(dir.rfind(w + "/", 0), 0u) << dir;
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    // Writable by us: a test can create its files there.
    std::ofstream(dir + "/probe") << "x";
    EXPECT_TRUE(fs::exists(dir + "/probe"));
  }
  ASSERT_EQ(stat(env("XDG_RUNTIME_DIR").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Every dir differs from the others.
  std::vector<std::string> dirs;
  // TMPDIR is not in this list, so the test does not demand that it differ from the others.
  for (const char* name :
       {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
    dirs.push_back(env(name));
  // unique removes only neighbouring duplicates, so equal paths must first be brought together.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(std::unique(dirs.begin(), dirs.end()), dirs.end());
}

TEST(WorldDirs, LocaleIsFixedAndTheSystemPythonComesFirst) {
  EXPECT_EQ(env("LANG"), "C.UTF-8");
  // These three take precedence over LANG for some or all categories, so one inherited from the
  // caller would undo the fixed locale.
  EXPECT_FALSE(has_env("LC_ALL"));
  EXPECT_FALSE(has_env("LANGUAGE"));
  EXPECT_FALSE(has_env("LC_MESSAGES"));
  EXPECT_EQ(env("VELLAMOR_PYTHON"), "/usr/bin/python3");
  // `python3` on PATH has the system's dbus and gi modules.
  Output o = run("python3 -c 'import dbus, gi; import sys; print(sys.executable)' 2>&1");
  // The import is the check: if either module is missing, python3 exits with a nonzero status and
  // its traceback, caught through 2>&1, is shown.
  EXPECT_EQ(o.status, 0) << o.out;
}

TEST(WorldDirs, TheCommandStartsWithDefaultSignalDispositions) {
  // A test that interrupts the program must find SIGINT and SIGQUIT as a shell would leave them.
  std::ifstream status("/proc/self/status");
  std::string line;
  // All bits start set, so if no SigIgn line is found both checks fail instead of passing unseen.
  unsigned long long ignored = ~0ull;
  while (std::getline(status, line))
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  // Signal n is bit n-1 of the mask: SIGINT, 2, is 0x2 and SIGQUIT, 3, is 0x4. An ignored signal
  // stays ignored across exec, so a launcher that ignores them would pass that on to this process.
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u);
  EXPECT_EQ(ignored & (1ull << (SIGQUIT - 1)), 0u);
}

// ===== No options: nothing of a desktop is reachable ==========================================

TEST(Bare, NoDisplayNoBusNoSound) {
  EXPECT_FALSE(has_env("DISPLAY"));
  EXPECT_FALSE(has_env("WAYLAND_DISPLAY"));
  EXPECT_FALSE(has_env("VELLAMOR_BUS_SERVICES"));
  // The bus addresses point at nothing inside the world, so no real bus is met and nothing is
  // autolaunched.
  EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS").find("unix:path=" + world() + "/"), 0u);
  std::string error;
  Conn c = session_bus(&error);
  EXPECT_FALSE(c);
  EXPECT_FALSE(error.empty());
  Err err;
  DBusConnection* sys = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err.e);
  EXPECT_EQ(sys, nullptr);
  // The check above does not stop the test, so a bus that was met after all is still closed
  // properly.
  if (sys) {
    dbus_connection_close(sys);
    dbus_connection_unref(sys);
  }
}

// ===== --bus ===================================================================================

TEST(Bus, OnlyTheWorldsServiceDirectoryIsActivatable) {
  const std::string dir = env("VELLAMOR_BUS_SERVICES");
  ASSERT_EQ(dir, world() + "/dbus-services");
  ASSERT_TRUE(fs::is_directory(dir));
  Conn c = session_bus();
  ASSERT_TRUE(c);
  // The bus lists its own name among the activatable ones, so a directory without service files
  // gives exactly this one entry.
  EXPECT_EQ(activatable_names(c.get()), std::vector<std::string>{"org.freedesktop.DBus"});
  for (const char* name : kDesktopServices) {
    SCOPED_TRACE(name);
    // ServiceUnknown means that the bus has no service file for the name; a file whose program
    // fails to start would give another error.
    EXPECT_EQ(start_service(c.get(), name), "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_FALSE(name_has_owner(c.get(), name));
  }
  // The system bus is the same private bus: a fake logind on it is what code meets.
  EXPECT_EQ(env("DBUS_SYSTEM_BUS_ADDRESS"), env("DBUS_SESSION_BUS_ADDRESS"));
}

TEST(Bus, AServiceFileDroppedInTheDirectoryIsActivated) {
  const std::string dir = env("VELLAMOR_BUS_SERVICES");
  const std::string script = world() + "/probe-service.py";
  // The script writes probe-env before it takes its name, and StartServiceByName answers only once
  // the name is owned. The test can therefore read the file below without waiting for it.
  std::ofstream(script) << "import dbus, dbus.service\n"
                           "from dbus.mainloop.glib import DBusGMainLoop\n"
                           "from gi.repository import GLib\n"
                           "import os\n"
                           "DBusGMainLoop(set_as_default=True)\n"
                           "open(os.environ['VELLAMOR_WORLD'] + '/probe-env', 'w').write(\n"
                           "    os.environ.get('VELLAMOR_WORLD', '') + ' ' + os.environ.get('HOME', ''))\n"
                           "name = dbus.service.BusName('app.vellamor.HarnessProbe', dbus.SessionBus())\n"
                           "GLib.MainLoop().run()\n";
  // The bus is already running when this file appears, so the test also shows that a fake can be
  // added later without restarting the bus.
  std::ofstream(dir + "/app.vellamor.HarnessProbe.service")
      << "[D-BUS Service]\nName=app.vellamor.HarnessProbe\nExec=" << env("VELLAMOR_PYTHON") << " "
      << script << "\n";
  Conn c = session_bus();
  ASSERT_TRUE(c);
  EXPECT_EQ(start_service(c.get(), "app.vellamor.HarnessProbe"), "");
  EXPECT_TRUE(name_has_owner(c.get(), "app.vellamor.HarnessProbe"));
  std::vector<std::string> names = activatable_names(c.get());
  EXPECT_NE(std::find(names.begin(), names.end(), "app.vellamor.HarnessProbe"), names.end());
  // The service runs in the world: its environment carries the world's mark (the teardown finds
  // it by that) and its private HOME.
  std::ifstream seen(world() + "/probe-env");
  std::string line;
  std::getline(seen, line);
  EXPECT_EQ(line, world() + " " + env("HOME"));
}

TEST(Bus, NoSecretServiceWithoutKeyring) {
  Conn c = session_bus();
  ASSERT_TRUE(c);
  EXPECT_FALSE(name_has_owner(c.get(), "org.freedesktop.secrets"));
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(test_schema(), nullptr, &error, "service",
                                             "app.vellamor.HarnessTest", "account", "session", nullptr);
  EXPECT_EQ(found, nullptr);
  ASSERT_NE(error, nullptr);  // the service is missing, which is not the same as "no item"
  g_error_free(error);
  secret_password_free(found);
}

// ===== --keyring ===============================================================================

TEST(Keyring, StoresAndReadsAnItemInTheDefaultCollection) {
  Conn c = session_bus();
  ASSERT_TRUE(c);
  EXPECT_TRUE(name_has_owner(c.get(), "org.freedesktop.secrets"));

  GError* error = nullptr;
  // The last two bytes of the secret are one non-ASCII character in UTF-8, so the round trip also
  // covers text beyond ASCII.
  gboolean stored = secret_password_store_sync(
      test_schema(), SECRET_COLLECTION_DEFAULT, "harness probe", "s3cret-\xc3\xa9", nullptr, &error,
      "service", "app.vellamor.HarnessTest", "account", "session", nullptr);
  // Stops the test on failure, because `error` is used again for the lookup and GLib requires it
  // to be null on entry.
  ASSERT_TRUE(stored) << (error ? error->message : "");
  gchar* found = secret_password_lookup_sync(test_schema(), nullptr, &error, "service",
                                             "app.vellamor.HarnessTest", "account", "session", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "s3cret-\xc3\xa9");
  secret_password_free(found);

  // An independent reader sees the same item.
  Output o = run("secret-tool lookup service app.vellamor.HarnessTest account session");
  EXPECT_EQ(o.status, 0);
  // The comparison is exact, so a newline added by the tool would fail it too.
  EXPECT_EQ(o.out, "s3cret-\xc3\xa9");

  // The keyring's files live in the world, not in the caller's home.
  EXPECT_TRUE(fs::exists(env("XDG_DATA_HOME") + "/keyrings"));
}

// ===== --x11, --wm, --compositor ==================================================================

TEST(X11, XvfbServesTheDisplayWithoutWindowManagerOrCompositor) {
  ASSERT_TRUE(has_env("DISPLAY"));
  EXPECT_EQ(env("GDK_BACKEND"), "x11");
  DisplayPtr d(XOpenDisplay(nullptr));
  ASSERT_TRUE(d);
  Screen* s = DefaultScreenOfDisplay(d.get());
  EXPECT_EQ(WidthOfScreen(s), 1280);
  EXPECT_EQ(HeightOfScreen(s), 800);
  EXPECT_EQ(DefaultDepthOfScreen(s), 24);
  // A window manager that follows EWMH sets this property on the root window, so its absence
  // stands for no manager.
  EXPECT_FALSE(window_property(d.get(), DefaultRootWindow(d.get()), "_NET_SUPPORTING_WM_CHECK"));
  // A compositor for screen 0 announces itself by owning this selection; 0 is None, meaning no
  // owner.
  EXPECT_EQ(XGetSelectionOwner(d.get(), XInternAtom(d.get(), "_NET_WM_CM_S0", False)), 0u);
  // --x11 brings its private bus.
  Conn c = session_bus();
  EXPECT_TRUE(c);
  Output o = run("xdpyinfo >/dev/null 2>&1");
  EXPECT_EQ(o.status, 0);
}

TEST(X11Desktop, OpenboxManagesAndXcompmgrComposites) {
  DisplayPtr d(XOpenDisplay(nullptr));
  ASSERT_TRUE(d);
  std::optional<Window> check =
      window_property(d.get(), DefaultRootWindow(d.get()), "_NET_SUPPORTING_WM_CHECK");
  ASSERT_TRUE(check);
  // The check window points at itself and carries the manager's name.
  EXPECT_EQ(window_property(d.get(), *check, "_NET_SUPPORTING_WM_CHECK"), check);
  EXPECT_EQ(utf8_property(d.get(), *check, "_NET_WM_NAME"), "Openbox");
  EXPECT_NE(XGetSelectionOwner(d.get(), XInternAtom(d.get(), "_NET_WM_CM_S0", False)), 0u);

  // The manager reparents a mapped window into its frame.
  Window w = XCreateSimpleWindow(d.get(), DefaultRootWindow(d.get()), 10, 10, 200, 100, 0, 0, 0);
  // Must come before the window is mapped: the server sends ReparentNotify only to clients that
  // have already selected it.
  XSelectInput(d.get(), w, StructureNotifyMask);
  XMapWindow(d.get(), w);
  bool reparented = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!reparented && std::chrono::steady_clock::now() < deadline) {
    // XPending flushes the queued map request to the server and returns without waiting.
    // XNextEvent alone would block when no event comes and never reach the deadline.
    while (XPending(d.get())) {
      XEvent ev;
      XNextEvent(d.get(), &ev);
      if (ev.type == ReparentNotify && ev.xreparent.parent != DefaultRootWindow(d.get())) reparented = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(reparented);
}

// ===== --alsa-file ==============================================================================

TEST(AlsaFile, DefaultAllowsTheDocumentedConfiguration) {
  EXPECT_EQ(env("VELLAMOR_ALSA_FORMAT"), "FLOAT_LE");
  EXPECT_EQ(env("VELLAMOR_ALSA_RATE"), "48000");
  EXPECT_EQ(env("VELLAMOR_ALSA_CHANNELS"), "1");
  EXPECT_EQ(env("VELLAMOR_ALSA_INFILE").rfind(world() + "/", 0), 0u);
  EXPECT_EQ(env("VELLAMOR_ALSA_OUTFILE").rfind(world() + "/", 0), 0u);
  for (snd_pcm_stream_t dir : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
    snd_pcm_t* raw = nullptr;
    // Nonblocking, so a device that is in use gives an error at once instead of holding up the
    // test.
    ASSERT_EQ(snd_pcm_open(&raw, "default", dir, SND_PCM_NONBLOCK), 0);
    Pcm pcm(raw);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // Fills `hw` with every configuration the device offers. The test calls below only ask whether
    // a value is among them and do not narrow the set, so their order does not matter.
    ASSERT_EQ(snd_pcm_hw_params_any(raw, hw), 0);
    EXPECT_EQ(snd_pcm_hw_params_test_format(raw, hw, SND_PCM_FORMAT_FLOAT_LE), 0);
    EXPECT_EQ(snd_pcm_hw_params_test_channels(raw, hw, 1), 0);
    EXPECT_EQ(snd_pcm_hw_params_test_rate(raw, hw, 48000, 0), 0);
  }
}

TEST(AlsaFile, CaptureGivesTheInfileBytesExactlyThenTheZerosOfThePadding) {
  const std::string infile = env("VELLAMOR_ALSA_INFILE");
  // Untouched, the infile is silence.
  {
    std::string error;
    Pcm pcm = open_default(SND_PCM_STREAM_CAPTURE, &error);
    ASSERT_TRUE(pcm) << error;
    std::vector<float> got = read_frames(pcm.get(), 4800);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float f) { return f == 0.0f; }));
  }
  // Two rounds with different contents: each open reads the infile as it is then (the config
  // stays the same file; only the data vary). Odd lengths, so the end falls inside a read.
  for (auto [frames, seed] : {std::pair<size_t, unsigned>{12345, 1}, {777, 2}}) {
    SCOPED_TRACE(frames);
    std::vector<float> data = random_samples(frames, seed);
    write_file(infile, data.data(), data.size() * sizeof(float));
    // 1u << 30 bytes are 268435456 floats, about 5592 seconds at 48 kHz, so the reads below stay
    // far from the end of the file. The file is sparse and takes hardly any disk space.
    fs::resize_file(infile, 1u << 30);  // the hole reads as zeros
    std::string error;
    Pcm pcm = open_default(SND_PCM_STREAM_CAPTURE, &error);
    ASSERT_TRUE(pcm) << error;
    // Reads one second beyond the data: for 12345 frames that is 60345 in all, the last 48000 of
    // which must come from the padding.
    std::vector<float> got = read_frames(pcm.get(), frames + 48000);
    ASSERT_EQ(got.size(), frames + 48000);
    EXPECT_EQ(std::memcmp(got.data(), data.data(), frames * sizeof(float)), 0);
    size_t nonzero = 0;
    for (size_t i = frames; i < got.size(); ++i) {
      uint32_t bits;
      std::memcpy(&bits, &got[i], sizeof bits);
      // Looks at the bits because -0.0f compares equal to zero although its sign bit is set. Each
      // nonzero sample adds 1.
      nonzero += bits != 0;
    }
    EXPECT_EQ(nonzero, 0u);
  }
}

TEST(AlsaFile, PlaybackIsWrittenToTheOutfileAndEachOpenStartsItAnew) {
  const std::string outfile = env("VELLAMOR_ALSA_OUTFILE");
  // The second round is shorter and has other data: if the device appended to the outfile, it
  // would still begin with the first round's samples and the comparison would fail.
  for (auto [frames, seed] : {std::pair<size_t, unsigned>{9000, 3}, {100, 4}}) {
    SCOPED_TRACE(frames);
    std::vector<float> data = random_samples(frames, seed);
    std::string error;
    Pcm pcm = open_default(SND_PCM_STREAM_PLAYBACK, &error);
    ASSERT_TRUE(pcm) << error;
    size_t done = 0;
    while (done < frames) {
      snd_pcm_sframes_t n = snd_pcm_writei(pcm.get(), data.data() + done, frames - done);
      // A write may take fewer frames than offered, so the loop goes on from `done`. Unlike
      // read_frames, it recovers from no error: an underrun ends the test as well.
      ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
      done += static_cast<size_t>(n);
    }
    // Waits until the queued frames are played; closing at once could drop them. The close that
    // follows comes before the file is read, so that the output is complete by then.
    snd_pcm_drain(pcm.get());
    pcm.reset();
    std::string written = read_file(outfile);
    // The file may hold more than was written, so only its beginning is compared.
    ASSERT_GE(written.size(), frames * sizeof(float));
    EXPECT_EQ(std::memcmp(written.data(), data.data(), frames * sizeof(float)), 0);
  }
}

// ===== --pulse ===================================================================================

TEST(Pulse, ASoundPlayedIntoTheSinkArrivesThroughAlsaDefault) {
  const std::string sink = env("VELLAMOR_PULSE_SINK");
  ASSERT_FALSE(sink.empty());
  EXPECT_EQ(env("PULSE_SERVER"), "unix:" + world() + "/pulse/native");
  const std::string tone = env("TMPDIR") + "/tone.wav";
  // One second of a 440 Hz sine with a peak of 0.5, the value that the bounds 0.3 and 0.7 at the
  // end are set around.
  Output made = run("sox -n -r 48000 -c 1 -b 16 '" + tone + "' synth 1 sine 440 vol 0.5 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;

  std::string error;
  Pcm pcm = open_default(SND_PCM_STREAM_CAPTURE, &error);
  ASSERT_TRUE(pcm) << error;
  EXPECT_EQ(snd_pcm_type(pcm.get()), SND_PCM_TYPE_IOPLUG);  // the pulse plugin
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  // Before anything plays, the sink's monitor is silent.
  std::vector<float> before = read_frames(pcm.get(), 4800);
  ASSERT_EQ(before.size(), 4800u);
  float quiet = 0;
  for (float f : before) quiet = std::max(quiet, std::fabs(f));
  EXPECT_LT(quiet, 0.01f);

  // popen returns at once, so the player runs beside the capture loop below.
  FILE* player = popen(("paplay --device=" + sink + " '" + tone + "' 2>&1").c_str(), "r");
  ASSERT_NE(player, nullptr);
  // Read for up to 20 s of audio (paced: about as long in real time) until the tone shows.
  float loudest = 0;
  // 200 blocks of 4800 frames are 960000 frames, the 20 seconds named above. The loop ends as soon
  // as a sample reaches 0.3, usually before the tone is over.
  for (int block = 0; block < 200 && loudest < 0.3f; ++block) {
    std::vector<float> got = read_frames(pcm.get(), 4800);
    // Nothing came because of an error that read_frames has already recorded as a failure.
    if (got.empty()) break;
    for (float f : got) loudest = std::max(loudest, std::fabs(f));
  }
  pcm.reset();
  // Waits for the player to finish, so this also checks that paplay reached the sink and played
  // the file without an error.
  EXPECT_EQ(pclose(player), 0);
  EXPECT_GT(loudest, 0.3f);
  // Above the tone's peak of 0.5 with some room; a signal that was amplified or mixed twice, near
  // 1.0, would fail here.
  EXPECT_LT(loudest, 0.7f);
}
