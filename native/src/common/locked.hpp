#pragma once
// A value that can only be reached with its mutex held.
//
// Lock order of the program, outermost first (never take them the other way round):
//   Locked<Config>  ->  Locked<TaskQueue> (the queue lock)  ->  TaskQueue::next_id  ->  TaskQueue::tasks
//   TaskQueue::running is taken alone. The download registry's lock may be taken under the
//   Config lock (start) and holds nothing inside it. The log file's mutex is the innermost of all.
#include <mutex>
#include <utility>

namespace vocalith {

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  class Guard {
   public:
    Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace vocalith
