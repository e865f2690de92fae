// The process-wide hot-plug monitor: one monitoring run at a time, shared by
// every Node-API environment of the process that loads the module. Two threads
// touch it without locks, the JavaScript thread that calls start and stop and
// the detached notification thread of the current run; MonitorState is the
// hand-over point between them (release on its stores, acquire on its loads).
#ifndef PLUGWATCH_MONITOR_H_
#define PLUGWATCH_MONITOR_H_

#include <node_api.h>

#include <atomic>
#include <cstdint>

namespace plugwatch {

enum MonitorStateValue : int32_t {
  kIdle = 0,
  kStarting = 1,
  kRunning = 2,
  kStopping = 3,
};

extern std::atomic<int32_t> MonitorState;
// The current run's route to the JavaScript callback; null between runs.
extern std::atomic<napi_threadsafe_function> g_callbackTsfn;

enum class RunStart { kBegun, kRefused, kFailed };

// Begins a run on the JavaScript thread of `env`: claims the idle monitor
// (kRefused if it is not idle), makes the thread-safe function and launches the
// thread. On kFailed the monitor is idle again and nothing of the run is left.
RunStart BeginRun(napi_env env, napi_value callback);

// Moves running to stopping and wakes the notification thread so that it
// ends the run; false (and no effect) unless the monitor was running.
bool RequestStop();

// For the per-OS device watch, on the notification thread.
void EnterRunning();
void ForwardDeviceEvent();

}  // namespace plugwatch

#endif  // PLUGWATCH_MONITOR_H_
