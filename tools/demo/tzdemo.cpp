// tzdemo LIBRARY [LAT LON]...
//
// Starts a Java VM, loads LIBRARY through System.load as the system server
// does, creates a time-zone database manager through "initNativeTimeZoneDB"
// and prints, for each point, "LAT<TAB>LON<TAB>ANSWER" with the answer exactly
// as "nativeLocationToTimeZone" returned it. Without points it asks for a
// built-in list of cities and two ocean points. Standard error tells which
// database file was chosen and how long the digest check and open took.
#include <jni.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/host_control.h"

namespace {

struct Point {
  std::string latText, lonText;
  double lat, lon;
};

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

bool parseCoordinate(const char* text, double limit, double* out) {
  char* end = nullptr;
  double v = strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v) || v < -limit || v > limit) return false;
  *out = v;
  return true;
}

struct Run {
  std::string library;
  std::vector<Point> points;
  FILE* answers = nullptr;  // the original standard output
  int status = 0;
};

int fail(JNIEnv* env, const char* what) {
  if (env->ExceptionCheck()) env->ExceptionDescribe();
  fprintf(stderr, "tzdemo: %s\n", what);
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
    fprintf(stderr, "tzdemo: cannot start the Java VM\n");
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
  fprintf(stderr, "tzdemo: database %s; digest check and open took %.1f ms\n", chosen.c_str(),
          took.count());

  for (const Point& p : run.points) {
    auto answer = static_cast<jstring>(env->CallObjectMethod(self, query, handle, p.lat, p.lon));
    if (env->ExceptionCheck() || answer == nullptr)
      return fail(env, "nativeLocationToTimeZone failed");
    const char* text = env->GetStringUTFChars(answer, nullptr);
    fprintf(run.answers, "%s\t%s\t%s\n", p.latText.c_str(), p.lonText.c_str(), text);
    env->ReleaseStringUTFChars(answer, text);
    env->DeleteLocalRef(answer);
  }
  fflush(run.answers);
  return 0;
}

void* vmThread(void* raw) {
  auto* run = static_cast<Run*>(raw);
  run->status = runInVm(*run);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    fprintf(stderr, "usage: tzdemo LIBRARY [LAT LON]...\n");
    return 2;
  }
  Run run;
  // System.load wants an absolute path.
  char* absolute = realpath(argv[1], nullptr);
  if (absolute == nullptr) {
    fprintf(stderr, "tzdemo: cannot find the library '%s'\n", argv[1]);
    return 2;
  }
  run.library = absolute;
  free(absolute);
  std::vector<std::pair<const char*, const char*>> texts;
  for (int i = 2; i + 1 < argc; i += 2) texts.emplace_back(argv[i], argv[i + 1]);
  if (texts.empty()) {
    for (const auto& p : kBuiltIn) texts.emplace_back(p[0], p[1]);
  }
  for (const auto& [latText, lonText] : texts) {
    Point p{latText, lonText, 0, 0};
    if (!parseCoordinate(latText, 90, &p.lat)) {
      fprintf(stderr, "tzdemo: bad latitude '%s': give a number from -90 to 90\n", latText);
      return 2;
    }
    if (!parseCoordinate(lonText, 180, &p.lon)) {
      fprintf(stderr, "tzdemo: bad longitude '%s': give a number from -180 to 180\n", lonText);
      return 2;
    }
    run.points.push_back(p);
  }
  // Standard output carries only the answers; whatever else the VM or the
  // library prints (the database module notes each open there) goes to
  // standard error.
  run.answers = fdopen(dup(STDOUT_FILENO), "w");
  dup2(STDERR_FILENO, STDOUT_FILENO);
  // The VM runs on a thread of its own, as the java launcher does.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 << 20);
  pthread_t thread;
  pthread_create(&thread, &attr, vmThread, &run);
  pthread_join(thread, nullptr);
  fflush(stderr);
  _exit(run.status);
}
