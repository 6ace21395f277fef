// Test main for the bridge tests: starts the Java VM on a thread of its own
// (the VM does not support the primordial thread well), loads the library
// through Java's System.load, then runs the tests on that thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "jvm_harness.h"

namespace zelk::test {
extern JNIEnv* gEnv;
}

namespace {

struct MainArgs {
  int argc;
  char** argv;
  int result;
};

void* runTests(void* raw) {
  auto* args = static_cast<MainArgs*>(raw);
  std::string classPath = std::string("-Djava.class.path=") + ZELK_TEST_CLASSPATH;
  JavaVMOption options[] = {
      {const_cast<char*>(classPath.c_str()), nullptr},
      {const_cast<char*>("-Xcheck:jni"), nullptr},
  };
  JavaVMInitArgs vmArgs{};
  vmArgs.version = JNI_VERSION_1_8;
  vmArgs.nOptions = sizeof(options) / sizeof(options[0]);
  vmArgs.options = options;
  vmArgs.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &vmArgs) != JNI_OK) {
    fprintf(stderr, "cannot start the Java VM\n");
    args->result = 2;
    return nullptr;
  }
  zelk::test::gEnv = env;

  jclass loader = env->FindClass("zelk/test/Loader");
  jmethodID load =
      loader ? env->GetStaticMethodID(loader, "load", "(Ljava/lang/String;)V") : nullptr;
  if (load == nullptr) {
    env->ExceptionDescribe();
    args->result = 2;
    return nullptr;
  }
  jstring path = env->NewStringUTF(zelk::test::libraryPath());
  env->CallStaticVoidMethod(loader, load, path);
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    args->result = 2;
    return nullptr;
  }
  env->DeleteLocalRef(path);
  env->DeleteLocalRef(loader);

  args->result = RUN_ALL_TESTS();
  // The VM is left running: destroying it would wait for its own threads.
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  MainArgs args{argc, argv, 0};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 16 << 20);
  pthread_t thread;
  pthread_create(&thread, &attr, runTests, &args);
  pthread_join(thread, nullptr);
  fflush(stdout);
  fflush(stderr);
  _exit(args.result);
}
