# Sourced by the scripts that run tests in a Wine prefix.
#
# wine_disable_debugger: switches off Wine's automatic debugger in
# $WINEPREFIX. By default a crash starts winedbg, which prints a backtrace
# and then ends the process itself, sometimes with status 0, so that a
# crashed program looks as if it succeeded. With no debugger to start, Wine
# ends a crashed process with the exception's code (a page fault: status 5).
# The debugger named here does not exist on purpose: an empty or missing
# value makes Wine fall back to winedbg.
wine_disable_debugger() {
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d 'no-debugger-for-tests.exe' /f >/dev/null 2>&1
}
