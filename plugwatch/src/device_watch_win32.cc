// The watch on Windows: a hidden top-level window of class "EVENT_HANDLER",
// registered for device-interface events of the USB printer interface class,
// with its message loop on the notification thread. `stop` posts WM_CLOSE.
#include <windows.h>

#include <dbt.h>

#include <atomic>
#include <cstring>

#include "device_watch.h"
#include "monitor.h"

namespace plugwatch {

// The window of the current run, stored before the state becomes running so
// that `stop` posts to the right one; never cleared afterwards.
std::atomic<HWND> g_window{nullptr};
// Touched by the notification thread alone.
std::atomic<HDEVNOTIFY> g_deviceNotification{nullptr};

LRESULT CALLBACK MonitorWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

namespace {

constexpr char kWindowClassName[] = "EVENT_HANDLER";

// GUID_DEVINTERFACE_USBPRINT {28D78FAD-5A12-11D1-AE5B-0000F803A8C2}
constexpr GUID kUsbPrinterInterfaceClass = {
    0x28d78fad, 0x5a12, 0x11d1, {0xae, 0x5b, 0x00, 0x00, 0xf8, 0x03, 0xa8, 0xc2}};

// The class outlives every run: later runs fail to register it again and
// create their window from the class that exists.
void RegisterMonitorWindowClass(HINSTANCE instance) {
  WNDCLASSA windowClass;
  std::memset(&windowClass, 0, sizeof windowClass);
  windowClass.lpfnWndProc = MonitorWindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClassName;
  RegisterClassA(&windowClass);
}

// Without a registration the window is no use, so it destroys itself and
// CreateWindowExA yields no window.
void RegisterForPrinterEvents(HWND window) {
  DEV_BROADCAST_DEVICEINTERFACE_A filter;
  static_assert(sizeof filter == 32, "the filter the system expects is 32 bytes");
  std::memset(&filter, 0, sizeof filter);  // also the name and the padding after it
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kUsbPrinterInterfaceClass;
  HDEVNOTIFY registration = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  g_deviceNotification.store(registration, std::memory_order_relaxed);
  if (registration == nullptr) {
    DestroyWindow(window);
  }
}

void UnregisterPrinterEvents() {
  HDEVNOTIFY registration = g_deviceNotification.exchange(nullptr, std::memory_order_relaxed);
  if (registration != nullptr) {
    UnregisterDeviceNotification(registration);
  }
}

// Every message of the thread, window or not, until WM_QUIT or an error.
void PumpMessages() {
  MSG message;
  for (;;) {
    BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      return;
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

}  // namespace

// The header of a device event is not looked at: arrival and remove-complete
// of a printer interface are what the window is registered for.
LRESULT CALLBACK MonitorWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      RegisterForPrinterEvents(window);
      return 1;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 1;
    case WM_CLOSE:
      DestroyWindow(window);
      return 1;
    case WM_DEVICECHANGE:
      if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) {
        ForwardDeviceEvent();
      }
      return 1;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

void WatchDevices() {
  // The executable's handle, not the module's: the class belongs to the process.
  HINSTANCE instance = GetModuleHandleA(nullptr);
  RegisterMonitorWindowClass(instance);
  HWND window = CreateWindowExA(0, kWindowClassName, "", 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  g_window.store(window, std::memory_order_relaxed);  // published by the store of running
  if (window == nullptr) {
    return;
  }
  EnterRunning();
  PumpMessages();
  UnregisterPrinterEvents();
}

void PostMonitorClose() {
  PostMessageA(g_window.load(std::memory_order_relaxed), WM_CLOSE, 0, 0);
}

}  // namespace plugwatch
