// A small fixed pool of threads for bridge commands that answer later: the command
// posts its work here and answers through its responder from the worker.
//
// Threads: post() may be called from any thread. Jobs run on the pool's threads in no
// particular order. The destructor stops taking jobs, lets the queued ones finish and
// joins the threads; the bridge owns its pool for the whole run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quenlo::bridge {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false once the pool is shutting down. A job that throws is dropped
  // without taking its worker down.
  bool post(std::function<void()> job);

 private:
  void run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;  // guarded by m_mutex
  bool m_stopping = false;                   // guarded by m_mutex
  std::vector<std::thread> m_threads;
};

}  // namespace quenlo::bridge
