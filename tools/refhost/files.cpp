/*
 * Wraps Win32 file calls so that a failure comes back as false with a finished message. The two
 * functions that touch the disk take GetLastError into a local before they build any text, since
 * later calls may replace it, and errorText turns that code into their shared ending.
 */
#include "refhost/files.h"

#include <windows.h>

#include "refhost/console.h"

namespace refhost {

std::string errorText(unsigned long code, const std::string& path) {
    return systemMessage(DWORD(code), path) + " (error " + std::to_string(code) + ")";
}

bool writeTextFile(const std::string& path, const std::string& text,
                   std::string& error) {
    HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        error = path + ": cannot create it: " + errorText(code, path);
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(file, text.data(), DWORD(text.size()), &written,
                        nullptr) &&
              written == text.size();
    // Taken before CloseHandle, which may replace it; used only when the write failed.
    DWORD code = GetLastError();
    CloseHandle(file);
    if (!ok) {
        error = path + ": cannot write it: " + errorText(code, path);
    }
    return ok;
}

bool makeDirectory(const std::string& dir, bool& made, std::string& error) {
    made = CreateDirectoryW(toWide(dir).c_str(), nullptr) != 0;
    if (made) return true;
    DWORD code = GetLastError();
    // A plain file of that name gives the same code, so only the directory attribute makes this a
    // success.
    if (code == ERROR_ALREADY_EXISTS) {
        DWORD attributes = GetFileAttributesW(toWide(dir).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return true;
        }
    }
    error = dir + ": cannot create the folder: " + errorText(code, dir);
    return false;
}

std::string joinPath(const std::string& dir, const std::string& file) {
    if (dir.empty()) return file;
    char last = dir.back();
    // "out" and "a.wav" give "out/a.wav"; "out/" gets no second slash.
    return (last == '/' || last == '\\') ? dir + file : dir + "/" + file;
}

}  // namespace refhost
