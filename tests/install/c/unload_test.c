/* Loading and unloading the installed shared library leaves nothing of it
 * behind: no stream, no thread destructor and no memory of a load outlives
 * its dlclose.
 *
 *   unload_test LIBRARY TINY_DB [--no-rss]
 *
 * Each round dlopens LIBRARY, sets a diagnostic stream of this program's,
 * opens TINY_DB (and a missing file) on a thread of its own, looks a point up,
 * closes the database, takes the stream back and dlcloses the library. The
 * thread has ended before the dlclose, so the dlclose unmaps the library
 * (checked after every round). First a child process makes 50 rounds with
 * the lookups on its main thread and exits; it must exit with status 0.
 * After a warm-up, 50 rounds of the parent must leave the
 * heap where 50 rounds of a bare dlopen and dlclose leave it, within 64
 * bytes a round, and the anonymous resident memory within 32 KiB (--no-rss:
 * not checked, for an emulator whose own memory it would count). Then a
 * thread that looked up outlives a dlclose, another round unloads the
 * library, and the program returns: the caller checks that the process
 * exited with status 0 and not by a signal.
 *
 * The bounds: a stream left open per load costs its buffer, 4 KiB and more a
 * round (some 250 KiB of memory over 50 rounds), the index registry left on
 * the heap some 400 bytes a round, a thread's kept answer 128 bytes; the
 * loader's own bookkeeping, which the bare rounds measure, a few dozen bytes
 * a round, and the memory a page or so (4 KiB over 50 rounds here). Under
 * the address sanitizer, whose allocator and shadow memory the figures do
 * not describe, only the exit and the note lines are checked. */
#define _XOPEN_SOURCE 700
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zelkzone.h>

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#else
#define UNDER_ASAN 0
#endif

enum { kWarmUp = 5, kRounds = 50 };
static const long kHeapPerRound = 64;
static const long kResidentKib = 32;

static const char* library;
static char library_path[4096]; /* LIBRARY with links followed, as mapped */
static const char* tiny;
static FILE* notes;
static int failed;

#define CHECK(condition, ...)                                 \
  do {                                                        \
    if (!(condition)) {                                       \
      ++failed;                                               \
      fprintf(stderr, "%s:%d: failed: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                           \
      fputc('\n', stderr);                                    \
    }                                                         \
  } while (0)

struct api {
  zelkzone_db* (*open)(const char*);
  void (*close)(zelkzone_db*);
  zelkzone_answer* (*lookup)(const zelkzone_db*, double, double, float*);
  size_t (*count)(const zelkzone_answer*);
  const char* (*zone)(const zelkzone_answer*, size_t);
  void (*answer_free)(zelkzone_answer*);
  void (*set_stream)(FILE*);
};

/* dlsym's object pointer into a function pointer, without a cast ISO C
 * leaves undefined. */
static int resolve(void* lib, const char* name, void* function) {
  void* symbol = dlsym(lib, name);
  if (symbol == NULL) return 0;
  memcpy(function, &symbol, sizeof symbol);
  return 1;
}

static int resolve_api(void* lib, struct api* api) {
  return resolve(lib, "zelkzone_open", &api->open) && resolve(lib, "zelkzone_close", &api->close) &&
         resolve(lib, "zelkzone_lookup", &api->lookup) &&
         resolve(lib, "zelkzone_answer_count", &api->count) &&
         resolve(lib, "zelkzone_answer_zone", &api->zone) &&
         resolve(lib, "zelkzone_answer_free", &api->answer_free) &&
         resolve(lib, "zelkzone_set_diagnostic_stream", &api->set_stream);
}

/* Opens the database, looks up a point of Test/Square, closes it. */
static void look_up(const struct api* api) {
  api->close(api->open("/nonexistent/unload-test.bin"));
  zelkzone_db* db = api->open(tiny);
  zelkzone_answer* answer = api->lookup(db, 2, 5, NULL);
  const char* zone = api->count(answer) == 1 ? api->zone(answer, 0) : NULL;
  CHECK(zone != NULL && strcmp(zone, "Test/Square") == 0, "lookup of (2, 5): %s",
        zone ? zone : "no zone");
  api->answer_free(answer);
  api->close(db);
}

struct worker {
  const struct api* api;
  int hold; /* wait, after the lookup, until the library is unloaded */
  sem_t looked, unloaded;
};

static void* work(void* raw) {
  struct worker* w = raw;
  look_up(w->api);
  if (w->hold) {
    sem_post(&w->looked);
    sem_wait(&w->unloaded);
  }
  return NULL;
}

/* Whether the library is mapped into the process. */
static int mapped(void) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return 0;
  char line[8192];
  int found = 0;
  while (!found && fgets(line, sizeof line, maps) != NULL)
    found = strstr(line, library_path) != NULL;
  fclose(maps);
  return found;
}

/* One round: dlopen, (with `use`) the work on a thread, dlclose. With
 * `hold` the thread is still alive at the dlclose and ends after it. */
static void round_trip(int use, int hold) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    CHECK(0, "dlopen: %s", dlerror());
    return;
  }
  struct api api;
  struct worker w;
  pthread_t thread;
  if (use) {
    if (!resolve_api(lib, &api)) {
      CHECK(0, "dlsym: %s", dlerror());
      dlclose(lib);
      return;
    }
    api.set_stream(notes);
    w.api = &api;
    w.hold = hold;
    sem_init(&w.looked, 0, 0);
    sem_init(&w.unloaded, 0, 0);
    pthread_create(&thread, NULL, work, &w);
    if (hold) {
      sem_wait(&w.looked);
    } else {
      pthread_join(thread, NULL);
    }
    api.set_stream(NULL);
  }
  dlclose(lib);
  if (use && hold) {
    sem_post(&w.unloaded);
    pthread_join(thread, NULL);
  }
  if (use) {
    sem_destroy(&w.looked);
    sem_destroy(&w.unloaded);
  }
}

static long heap_in_use(void) { return (long)mallinfo2().uordblks; }

/* The process's anonymous resident memory in KiB (heap, stacks, the
 * libraries' writable data), counted page by page from the page tables. Not
 * the whole resident set: its file-backed pages (the code of the C library
 * and the loader, touched for the first time by some path of a later round)
 * come and go with the page cache, and the kernel's running counters (statm,
 * status) are kept per CPU and lag by up to hundreds of KiB. */
static long resident_kib(void) {
  FILE* rollup = fopen("/proc/self/smaps_rollup", "r");
  if (rollup == NULL) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof line, rollup) != NULL) {
    if (sscanf(line, "Anonymous: %ld kB", &kib) == 1) break;
  }
  fclose(rollup);
  return kib;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "--no-rss") != 0)) {
    fprintf(stderr, "usage: unload_test LIBRARY TINY_DB [--no-rss]\n");
    return 2;
  }
  library = argv[1];
  tiny = argv[2];
  const int check_rss = argc == 3 && !UNDER_ASAN;
  if (realpath(library, library_path) == NULL) {
    fprintf(stderr, "unload test: cannot find %s\n", library);
    return 1;
  }
  notes = tmpfile();
  if (notes == NULL) return 1;

  /* First, in a child of its own, the program of the simplest use: 50 times
   * dlopen, open, a lookup on the main thread, close, dlclose; then exit.
   * (A lookup on a thread keeps the library mapped until the thread ends:
   * for the main thread, the process's end.) */
  fflush(NULL);
  const pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < kRounds; ++i) {
      void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
      struct api api;
      if (lib == NULL || !resolve_api(lib, &api)) _exit(3);
      api.set_stream(notes);
      look_up(&api);
      api.set_stream(NULL);
      dlclose(lib);
    }
    exit(failed == 0 ? 0 : 1);
  }
  int status = 0;
  CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0,
        "the main thread's %d rounds ended %s %d", kRounds,
        WIFSIGNALED(status) ? "by signal" : "with status",
        WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  fseek(notes, 0, SEEK_END); /* after the child's lines */

  for (int i = 0; i < kWarmUp; ++i) round_trip(0, 0);
  long heap = heap_in_use();
  for (int i = 0; i < kRounds; ++i) round_trip(0, 0);
  const long bare = heap_in_use() - heap;

  for (int i = 0; i < kWarmUp; ++i) round_trip(1, 0);
  CHECK(!mapped(), "%s is still mapped after dlclose", library_path);
  heap = heap_in_use();
  const long resident = resident_kib();
  for (int i = 0; i < kRounds; ++i) {
    round_trip(1, 0);
    if (mapped()) {
      CHECK(0, "round %d: %s is still mapped after dlclose", i + 1, library_path);
      break;
    }
  }
  const long used = heap_in_use() - heap;
  const long grown = resident_kib() - resident;

  if (!UNDER_ASAN) {
    CHECK(used <= bare + kRounds * kHeapPerRound,
          "the heap grew by %ld bytes over %d rounds; dlopen and dlclose alone, %ld", used, kRounds,
          bare);
  }
  if (check_rss) {
    CHECK(grown <= kResidentKib, "the anonymous memory grew by %ld KiB over %d rounds", grown,
          kRounds);
  }

  /* A thread that looked up and ends after the dlclose, which keeps the
   * library mapped until then; the next round unloads it, and the program
   * exits with it unloaded: whatever of it were left (a stream to flush, a
   * thread destructor) would be called at an address no longer mapped. */
  round_trip(1, 1);
  round_trip(1, 0);
  CHECK(!mapped(), "%s is still mapped at exit", library_path);

  /* Every open, the child's too, wrote its note line on the stream set. */
  const long opens = 2L * (kRounds + kWarmUp + kRounds + 2);
  long lines = 0;
  rewind(notes);
  for (int c; (c = fgetc(notes)) != EOF;) lines += c == '\n';
  CHECK(lines == opens, "%ld note lines for %ld opens", lines, opens);
  fclose(notes);

  printf("unload test: %d rounds: heap %+ld bytes (dlopen and dlclose alone: %+ld), ", kRounds,
         used, bare);
  if (check_rss) {
    printf("anonymous memory %+ld KiB", grown);
  } else {
    printf("memory not checked%s", UNDER_ASAN ? " (address sanitizer)" : " (--no-rss)");
  }
  printf("; %d failed\n", failed);
  return failed == 0 ? 0 : 1;
}
