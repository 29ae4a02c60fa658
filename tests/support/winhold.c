/* Holds one window open for as long as it runs, so that Wine keeps its
 * desktop alive and the first window of a later process (every
 * single-threaded COM apartment makes one) does not wait for a new desktop
 * to start. Ends when its stop event is set or after the given seconds.
 *
 *   winhold.exe [seconds]     (default 3600)
 *
 * The named event "Local\\winhold-stop" ends it at once. */
#include <windows.h>

#include <stdlib.h>

static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w,
                                   LPARAM l) {
    return DefWindowProcW(window, message, w, l);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine,
                    int show) {
    (void)previous;
    (void)show;
    DWORD seconds = 3600;
    if (commandLine && commandLine[0]) seconds = (DWORD)_wtoi(commandLine);
    if (seconds == 0) seconds = 3600;

    WNDCLASSW windowClass = {0};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"winhold";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowW(L"winhold", L"winhold", WS_OVERLAPPED, 0, 0,
                                10, 10, NULL, NULL, instance, NULL);
    HANDLE stop = CreateEventW(NULL, TRUE, FALSE, L"Local\\winhold-stop");

    ULONGLONG end = GetTickCount64() + (ULONGLONG)seconds * 1000;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (now >= end) break;
        DWORD left = (DWORD)(end - now);
        DWORD woke = MsgWaitForMultipleObjects(1, &stop, FALSE, left,
                                               QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) break;
        MSG message;
        while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    if (window) DestroyWindow(window);
    if (stop) CloseHandle(stop);
    return 0;
}
