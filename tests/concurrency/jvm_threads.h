// Threads that call natives through a Java VM: each worker attaches itself,
// runs its calls on its own JNIEnv and detaches again. Classes, instances and
// method ids are resolved on the test thread before the workers start.
#pragma once

#include <jni.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "jvm_harness.h"

namespace zelk::test {

inline JavaVM* javaVm() {
  JavaVM* vm = nullptr;
  env()->GetJavaVM(&vm);
  return vm;
}

inline jmethodID methodOf(const char* className, const char* name, const char* sig) {
  return env()->GetMethodID(findClass(className), name, sig);
}

// Runs `body(env, worker)` on `count` attached threads that start together.
inline void runAttached(int count, const std::function<void(JNIEnv*, int)>& body) {
  JavaVM* vm = javaVm();
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < count; ++w) {
    workers.emplace_back([&, w] {
      JNIEnv* e = nullptr;
      if (vm->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr) != JNI_OK) return;
      ready++;
      while (ready.load() < count) std::this_thread::yield();
      body(e, w);
      vm->DetachCurrentThread();
    });
  }
  for (std::thread& t : workers) t.join();
}

}  // namespace zelk::test
