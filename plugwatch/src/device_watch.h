// The seam between the shared monitor and the operating system: one file per
// OS implements it (device_watch_win32.cc, device_watch_linux.cc) and the build
// picks the file. Each also defines g_window and g_deviceNotification, the
// handles its watch lives on, which nothing outside that file reads.
#ifndef PLUGWATCH_DEVICE_WATCH_H_
#define PLUGWATCH_DEVICE_WATCH_H_

namespace plugwatch {

// Runs on the notification thread with the monitor at starting. Sets up the
// watch for USB printer arrivals and removals, calls EnterRunning once events
// can be forwarded, hands each one to ForwardDeviceEvent until PostMonitorClose
// (or a failure, or the system) ends the watch, and undoes the set-up. Returns
// at once, without EnterRunning, if the watch cannot be set up.
void WatchDevices();

// Tells the running watch to end; called right after running became stopping.
void PostMonitorClose();

}  // namespace plugwatch

#endif  // PLUGWATCH_DEVICE_WATCH_H_
