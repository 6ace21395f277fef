// tzdemo LIBRARY [LAT LON]...
// tzdemo LIBRARY FILE|-
//
// Starts a Java VM, loads LIBRARY through System.load as the system server
// does, creates a time-zone database manager through "initNativeTimeZoneDB"
// and prints, for each point, "LAT<TAB>LON<TAB>ANSWER" with the answer exactly
// as "nativeLocationToTimeZone" returned it. Without points it asks for a
// built-in list of cities and two ocean points; FILE or "-" gives one point
// a line, as zdtool lookup reads them. Standard error tells which database
// file was chosen and how long the digest check and open took.
#include <fcntl.h>
#include <jni.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/point_input.h"
#include "common/tool_cli.h"
#include "platform/host/host_control.h"

namespace {

using zelk::tool::Point;

constexpr const char* kTool = "tzdemo";

// What messages start with; scripts/demo passes its own name, since its
// users never call tzdemo themselves.
std::string gName = kTool;

constexpr const char* kUsage =
    "usage: tzdemo LIBRARY [LAT LON]...\n"
    "       tzdemo LIBRARY FILE|-\n"
    "\n"
    "Starts a Java VM, loads LIBRARY (libzelk_servers.so) with System.load as the\n"
    "system server does, creates a time-zone manager with initNativeTimeZoneDB and\n"
    "prints one line LAT<TAB>LON<TAB>ANSWER per point on standard output, the\n"
    "answer exactly as nativeLocationToTimeZone returned it (quotes of the\n"
    "Etc/GMT bands included). The database files are the device's, under\n"
    "$ZELK_DEVICE_ROOT when it is set.\n"
    "\n"
    "Points: LAT LON pairs as arguments (LAT -90..90, LON -180..180 degrees);\n"
    "or FILE ('-': standard input) with one 'LAT LON' a line, blanks or one comma\n"
    "between them, '#' comments and blank lines skipped, each answer written as\n"
    "soon as the input pauses; without either, a built-in list of cities and two\n"
    "ocean points. A bad line gets one error line with its number on standard\n"
    "error and the run goes on. Standard error also says which database was\n"
    "chosen and how long its digest check and open took.\n"
    "\n"
    "options:\n"
    "  --name NAME  start every message, and the usage hint, with NAME\n"
    "               (default: tzdemo; scripts/demo gives its own name)\n"
    "  --help       print this text and exit 0\n"
    "  --version    print the version and exit 0\n"
    "\n"
    "Exit status: 0 every point answered; 1 no database could be opened (no\n"
    "point is answered then), a bad line, or the VM or library failed;\n"
    "2 usage error (a bad point given as an argument included).\n";

const char* kBuiltIn[][2] = {
    {"48.8566", "2.3522"},     // Paris
    {"35.6762", "139.6503"},   // Tokyo
    {"40.7128", "-74.0060"},   // New York
    {"51.5074", "-0.1278"},    // London
    {"-33.8688", "151.2093"},  // Sydney
    {"55.7558", "37.6173"},    // Moscow
    {"-23.5505", "-46.6333"},  // São Paulo
    {"30.0444", "31.2357"},    // Cairo
    {"28.6139", "77.2090"},    // New Delhi
    {"39.9042", "116.4074"},   // Beijing
    {"34.0522", "-118.2437"},  // Los Angeles
    {"-1.2921", "36.8219"},    // Nairobi
    {"0.0", "-150.0"},         // Pacific Ocean
    {"-40.0", "-20.0"},        // South Atlantic
};

struct Run {
  std::string library;
  std::vector<Point> points;
  std::string source;       // FILE or "-" when the points are read
  FILE* answers = nullptr;  // the original standard output
  int status = 0;
};

int fail(JNIEnv* env, const char* what) {
  if (env->ExceptionCheck()) env->ExceptionDescribe();
  fprintf(stderr, "%s: %s\n", gName.c_str(), what);
  fflush(stderr);
  return 1;
}

int runInVm(Run& run) {
  std::string classPath = std::string("-Djava.class.path=") + ZELK_DEMO_CLASSPATH;
  JavaVMOption options[] = {{const_cast<char*>(classPath.c_str()), nullptr}};
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = 1;
  args.options = options;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    fprintf(stderr, "%s: cannot start the Java VM\n", gName.c_str());
    return 1;
  }
  jclass loader = env->FindClass("zelk/test/Loader");
  jmethodID load =
      loader ? env->GetStaticMethodID(loader, "load", "(Ljava/lang/String;)V") : nullptr;
  if (load == nullptr) return fail(env, "the library loader class is missing");
  env->CallStaticVoidMethod(loader, load, env->NewStringUTF(run.library.c_str()));
  if (env->ExceptionCheck()) return fail(env, ("cannot load " + run.library).c_str());

  jclass service = env->FindClass("com/zelk/services/timezone/TZManagerService");
  jmethodID init = service ? env->GetMethodID(service, "initNativeTimeZoneDB", "()J") : nullptr;
  jmethodID query =
      service ? env->GetMethodID(service, "nativeLocationToTimeZone", "(JDD)Ljava/lang/String;")
              : nullptr;
  if (init == nullptr || query == nullptr) return fail(env, "the time-zone class is missing");
  jobject self = env->AllocObject(service);

  auto start = std::chrono::steady_clock::now();
  jlong handle = env->CallLongMethod(self, init);
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (env->ExceptionCheck()) return fail(env, "initNativeTimeZoneDB failed");

  std::string chosen = "none (no valid database)";
  for (const std::string& line : zelk::host::logMessages("_Z_TimeZoneDB")) {
    const std::string prefix = "use timezone db file:";
    if (line.rfind(prefix, 0) == 0) chosen = line.substr(prefix.size());
  }
  fprintf(stderr, "%s: database %s; digest check and open took %.1f ms\n", gName.c_str(),
          chosen.c_str(), took.count());

  std::string failure;
  auto ask = [&](const Point& p, std::string* text) {
    auto answer = static_cast<jstring>(env->CallObjectMethod(self, query, handle, p.lat, p.lon));
    if (env->ExceptionCheck() || answer == nullptr) return false;
    const char* chars = env->GetStringUTFChars(answer, nullptr);
    *text = chars;
    env->ReleaseStringUTFChars(answer, chars);
    env->DeleteLocalRef(answer);
    return true;
  };

  // A manager without a database answers every point with the same error
  // text; that is one failure, not an answer per point.
  std::string probe;
  if (!ask(Point{"0", "0", 0, 0}, &probe)) return fail(env, "nativeLocationToTimeZone failed");
  if (probe.rfind("error:The timezone db file is not open", 0) == 0) {
    fprintf(stderr, "%s: no database could be opened (%s)\n", gName.c_str(), probe.c_str());
    return 1;
  }

  std::string pending;
  auto flush = [&](std::string* error) {
    if (pending.empty()) return true;
    if (fwrite(pending.data(), 1, pending.size(), run.answers) != pending.size() ||
        fflush(run.answers) != 0) {
      *error = "cannot write the answers: " + zelk::tool::ErrnoText();
      return false;
    }
    pending.clear();
    return true;
  };
  auto answerOne = [&](const Point& p) {
    std::string text;
    if (!ask(p, &text)) return false;
    pending += p.latText + "\t" + p.lonText + "\t" + text + "\n";
    return true;
  };

  int status = 0;
  if (run.source.empty()) {
    for (const Point& p : run.points) {
      if (!answerOne(p)) return fail(env, "nativeLocationToTimeZone failed");
    }
  } else {
    int fd = STDIN_FILENO;
    const std::string name = run.source == "-" ? "standard input" : run.source;
    if (run.source != "-") {
      fd = open(run.source.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        fprintf(stderr, "%s: cannot open %s: %s\n", gName.c_str(), run.source.c_str(),
                zelk::tool::ErrnoText().c_str());
        return 1;
      }
    }
    zelk::tool::LineReader reader(fd, flush);
    std::string line, error;
    uint64_t number = 0;
    while (reader.Next(&line, &error)) {
      ++number;
      Point p;
      std::string why;
      const zelk::tool::PointLine kind = zelk::tool::ParsePointLine(line, &p, &why);
      if (kind == zelk::tool::PointLine::kBad) {
        status = 1;
        if (!flush(&error)) break;
        fprintf(stderr, "%s: %s:%llu: %s\n", gName.c_str(), name.c_str(),
                static_cast<unsigned long long>(number), why.c_str());
        fflush(stderr);
      } else if (kind == zelk::tool::PointLine::kPoint && !answerOne(p)) {
        return fail(env, "nativeLocationToTimeZone failed");
      }
    }
    if (fd != STDIN_FILENO) close(fd);
    if (!error.empty()) {
      fprintf(stderr, "%s: %s\n", gName.c_str(), error.c_str());
      return 1;
    }
  }
  std::string error;
  if (!flush(&error)) {
    fprintf(stderr, "%s: %s\n", gName.c_str(), error.c_str());
    return 1;
  }
  return status;
}

void* vmThread(void* raw) {
  auto* run = static_cast<Run*>(raw);
  run->status = runInVm(*run);
  return nullptr;
}

// Everything up to the VM: the command line, --help and --version. Returns
// the status to exit with, or -1 to go on with `run`.
int Prepare(int argc, char** argv, Run* out) {
  Run& run = *out;
  std::vector<std::string> operands;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool number = arg.size() > 1 && arg[0] == '-' && (isdigit(arg[1]) || arg[1] == '.');
    if (!optionsEnd && arg == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && (arg == "--help" || arg == "-h")) {
      fputs(kUsage, stdout);
      return 0;
    } else if (!optionsEnd && arg == "--version") {
      return zelk::tool::PrintVersion(kTool);
    } else if (!optionsEnd && (arg == "--name" || arg.rfind("--name=", 0) == 0)) {
      if (arg == "--name" && i + 1 == argc) {
        return zelk::tool::UsageError(gName, "--name needs NAME");
      }
      gName = arg == "--name" ? argv[++i] : arg.substr(7);
      if (gName.empty()) return zelk::tool::UsageError(kTool, "--name needs NAME");
    } else if (!optionsEnd && arg.size() > 1 && arg[0] == '-' && !number) {
      return zelk::tool::UsageError(gName, "unknown option " + arg);
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.empty()) return zelk::tool::UsageError(gName, "the library is missing");
  // System.load wants an absolute path.
  char* absolute = realpath(operands[0].c_str(), nullptr);
  if (absolute == nullptr) {
    return zelk::tool::Failure(
        gName, "cannot find the library " + operands[0] + ": " + zelk::tool::ErrnoText());
  }
  run.library = absolute;
  free(absolute);
  if (operands.size() == 2) {
    run.source = operands[1];
    // Checked before the VM starts; read inside it.
    if (run.source != "-" && access(run.source.c_str(), R_OK) != 0) {
      return zelk::tool::Failure(gName,
                                 "cannot open " + run.source + ": " + zelk::tool::ErrnoText());
    }
  } else if (operands.size() % 2 == 0) {
    return zelk::tool::UsageError(gName, "points come in LAT LON pairs");
  }
  std::vector<std::pair<std::string, std::string>> texts;
  for (size_t i = 1; run.source.empty() && i + 1 < operands.size(); i += 2)
    texts.emplace_back(operands[i], operands[i + 1]);
  if (texts.empty() && run.source.empty()) {
    for (const auto& p : kBuiltIn) texts.emplace_back(p[0], p[1]);
  }
  for (const auto& [latText, lonText] : texts) {
    Point p{latText, lonText, 0, 0};
    std::string why;
    if (!zelk::tool::ParseCoordinate(latText, 90, "latitude", &p.lat, &why) ||
        !zelk::tool::ParseCoordinate(lonText, 180, "longitude", &p.lon, &why)) {
      return zelk::tool::UsageError(gName, why);
    }
    run.points.push_back(p);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  const int status = Prepare(argc, argv, &run);
  if (status >= 0) return zelk::tool::CloseStandardOutput(gName, status);
  // Standard output carries only the answers; whatever else the VM or the
  // library prints (the database module notes each open there) goes to
  // standard error, a line at a time so that it keeps its place among the
  // other messages (and is not lost at _exit).
  const int answers = dup(STDOUT_FILENO);
  run.answers = answers >= 0 ? fdopen(answers, "w") : nullptr;
  if (run.answers == nullptr) {
    return zelk::tool::Failure(gName, "cannot write standard output: " + zelk::tool::ErrnoText());
  }
  dup2(STDERR_FILENO, STDOUT_FILENO);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The VM runs on a thread of its own, as the java launcher does.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 << 20);
  pthread_t thread;
  pthread_create(&thread, &attr, vmThread, &run);
  pthread_join(thread, nullptr);
  // The answers' stream, written and flushed as the run went, is closed
  // here: what it still held, or its close, may fail too.
  if (run.answers != nullptr && fclose(run.answers) != 0 && run.status == 0) {
    run.status = zelk::tool::Failure(gName, "cannot write the answers: " + zelk::tool::ErrnoText());
  }
  fflush(stderr);
  _exit(run.status);
}
