// Start-up benchmark for the desktop shell, run on an X display (run.sh gives it a private Xvfb).
//
//   shell_start_bench RUNS PROGRAM [ARGS...] -- FLOOR_PROGRAM [FLOOR_ARGS...]
//
// Each run starts a program with a fresh home (no web storage, no web cache), watches its window's
// pixels, and waits until they have settled. Only the GL shader cache is kept from run to run, as it is on
// any machine after the first start: under Xvfb the GL is software, and compiling its shaders afresh adds
// seconds that say nothing about the shell. The start time is from launch to the first frame that already
// looks like the settled screen (fewer than 0.5 % of sampled pixels differ, which leaves out the text
// caret and small status changes); resident memory is read once settled. The two programs alternate, so
// both see the same machine load. Prints the figures; asserts nothing. SHELL_BENCH_TIMELINE=1 lists every
// frame seen.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSampleStep = 4;                       // every 4th pixel in each direction
constexpr auto kSettled = std::chrono::seconds(3);   // no change for this long: the screen is done
constexpr auto kGiveUp = std::chrono::seconds(40);
constexpr double kSameScreen = 0.005;

struct Frame {
  double ms;
  std::vector<std::uint32_t> pixels;
};

struct Run {
  double firstFrameMs = -1;
  double windowMs = -1;
  long rssKb = 0;       // the program's own process
  long totalRssKb = 0;  // with its web view processes
  long totalPssKb = 0;  // the same, shared pages divided among their users
};

long statusField(pid_t pid, const char* file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (statusField(pid, "status", "PPid") == found[i]) found.push_back(pid);
    }
  }
  return found;
}

Window findWindow(Display* display, pid_t pid) {
  Atom wmPid = XInternAtom(display, "_NET_WM_PID", True);
  if (wmPid == None) return 0;
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr && items == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid)) {
      found = children[i];
    }
    if (data != nullptr) XFree(data);
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool capture(Display* display, Window window, std::vector<std::uint32_t>& out) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  out.clear();
  for (int y = 0; y < image->height; y += kSampleStep) {
    for (int x = 0; x < image->width; x += kSampleStep) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)));
  }
  XDestroyImage(image);
  return true;
}

double differing(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) count += a[i] != b[i];
  return static_cast<double>(count) / static_cast<double>(a.size());
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }  // a window may vanish between two requests

Run measure(Display* display, const std::vector<std::string>& command, const fs::path& shaderCache) {
  const fs::path home = fs::temp_directory_path() / ("quillet-start-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(home);

  const auto start = Clock::now();
  auto elapsedMs = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  pid_t child = fork();
  if (child == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("MESA_SHADER_CACHE_DIR", shaderCache.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }

  Run run;
  std::vector<Frame> frames;
  std::vector<std::uint32_t> pixels;
  Window window = 0;
  auto lastChange = Clock::now();
  while (Clock::now() - start < kGiveUp) {
    if (window == 0) {
      window = findWindow(display, child);
      if (window != 0) run.windowMs = elapsedMs();
    }
    if (window != 0 && capture(display, window, pixels)) {
      if (frames.empty() || pixels != frames.back().pixels) {
        frames.push_back({elapsedMs(), pixels});
        lastChange = Clock::now();
      } else if (Clock::now() - lastChange > kSettled) {
        break;
      }
    }
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "%s ended early (status %d)\n", command[0].c_str(), status);
      child = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  if (!frames.empty()) {
    const auto& settled = frames.back().pixels;
    if (std::getenv("SHELL_BENCH_TIMELINE") != nullptr) {
      for (const auto& frame : frames) {
        std::fprintf(stderr, "  %s %7.0f ms  %5.1f %% differ from the settled screen\n", command[0].c_str(), frame.ms,
                     100 * differing(frame.pixels, settled));
      }
    }
    for (const auto& frame : frames) {
      if (differing(frame.pixels, settled) < kSameScreen) {
        run.firstFrameMs = frame.ms;
        break;
      }
    }
  }
  if (child != 0) {
    const auto family = descendants(child);
    for (pid_t pid : family) {
      long rss = statusField(pid, "status", "VmRSS");
      if (pid == child) run.rssKb = rss;
      run.totalRssKb += rss;
      run.totalPssKb += statusField(pid, "smaps_rollup", "Pss");
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    // The web view's helper processes outlive the program by a moment; the next run must not overlap.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (pid_t pid : family) {
      while (pid != child && kill(pid, 0) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return -1;
  std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void report(const char* name, const std::vector<Run>& runs) {
  std::vector<double> first, window, rss, total, pss;
  std::ostringstream each;
  for (const auto& run : runs) {
    first.push_back(run.firstFrameMs);
    window.push_back(run.windowMs);
    rss.push_back(static_cast<double>(run.rssKb));
    total.push_back(static_cast<double>(run.totalRssKb));
    pss.push_back(static_cast<double>(run.totalPssKb));
    each << ' ' << static_cast<long>(run.firstFrameMs);
  }
  std::printf("%-8s first frame of the settled screen: median %6.0f ms, best %6.0f ms (runs:%s); window mapped: median %5.0f ms\n",
              name, median(first), *std::min_element(first.begin(), first.end()), each.str().c_str(), median(window));
  std::printf("%-8s resident memory once settled: program %5.1f MiB, with web view processes %5.1f MiB RSS / %5.1f MiB PSS\n",
              name, median(rss) / 1024, median(total) / 1024, median(pss) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  auto separator = std::find(argv, argv + argc, std::string("--"));
  if (argc < 5 || separator == argv + argc || separator < argv + 3 || separator + 1 == argv + argc) {
    std::fprintf(stderr, "usage: shell_start_bench RUNS PROGRAM [ARGS...] -- FLOOR_PROGRAM [FLOOR_ARGS...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::vector<std::string> program(argv + 2, separator);
  const std::vector<std::string> floor(separator + 1, argv + argc);

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "shell_start_bench: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignoreErrors);

  const fs::path shaderCache = fs::temp_directory_path() / ("quillet-start-shaders-" + std::to_string(getpid()));
  // Warms the disk cache and the shader cache for both: the same libraries, the same files.
  measure(display, program, shaderCache);
  measure(display, floor, shaderCache);
  std::vector<Run> ours, floors;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(measure(display, program, shaderCache));
    floors.push_back(measure(display, floor, shaderCache));
  }
  std::error_code ignored;
  fs::remove_all(shaderCache, ignored);
  report("shell", ours);
  report("floor", floors);
  std::vector<double> a, b;
  for (const auto& run : ours) a.push_back(run.firstFrameMs);
  for (const auto& run : floors) b.push_back(run.firstFrameMs);
  std::printf("start ratio shell / floor (medians): %.3f\n", median(a) / median(b));
  XCloseDisplay(display);
  return 0;
}
