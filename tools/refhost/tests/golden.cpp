/*
 * Compares what the tests produce with expected files, and supplies the helpers that make such
 * output repeatable. Output is captured by pointing the process's standard handles at scratch
 * files, which are read back and deleted on restore. Text that varies by run or is unreadable,
 * such as scratch paths and embedded images, is replaced before the comparison. Scratch names
 * carry the process id, so test processes running side by side do not share files.
 */
#include "golden.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "refhost/console.h"
#include "refhost/files.h"

namespace refhost_test {

std::string readFile(const std::string& path) {
    std::string bytes;
    // Sharing for reading only means the open fails while someone still has the file open for
    // writing, so writers must close their handles first.
    HANDLE file = CreateFileW(refhost::toWide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        bytes.append(buffer, got);
    }
    CloseHandle(file);
    return bytes;
}

std::string scratchPath(const std::string& name) {
    wchar_t folder[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, folder);
    return refhost::toUtf8(folder) + "refhost_tests_" +
           std::to_string(GetCurrentProcessId()) + "_" + name;
}

std::string unscratched(std::string text) {
    // An empty name yields the prefix common to all scratch paths, process id included, so
    // "SCRATCH/" replaces everything that changes from run to run.
    const std::string scratch = scratchPath("");
    std::string escaped;
    // JSON doubles each backslash, so the prefix is searched for in that form too.
    for (char ch : scratch) escaped += ch == '\\' ? std::string(2, ch) : std::string(1, ch);
    for (const std::string& name : {scratch, escaped}) {
        for (size_t at; (at = text.find(name)) != std::string::npos;) {
            text.replace(at, name.size(), "SCRATCH/");
        }
    }
    return text;
}

std::string withoutPngData(const std::string& text) {
    static const std::string kPrefix = "data:image/png;base64,";
    std::string out;
    size_t at = 0;
    for (size_t found; (found = text.find(kPrefix, at)) != std::string::npos;) {
        const size_t begin = found + kPrefix.size();
        size_t end = text.find('"', begin);
        if (end == std::string::npos) end = text.size();
        // The hash keeps a changed image visible in the comparison even when its length stays the
        // same.
        uint64_t hash = 14695981039346656037ull;
        for (size_t i = begin; i < end; ++i) {
            hash = (hash ^ uint8_t(text[i])) * 1099511628211ull;
        }
        char label[80];
        snprintf(label, sizeof label, "[%zu characters, fnv1a64 %016llx]",
                 end - begin, (unsigned long long)hash);
        // Copies up to and including the prefix, then the label; the closing quote is left for the
        // next piece or the final append.
        out.append(text, at, begin - at).append(label);
        at = end;
    }
    return out.append(text, at, std::string::npos);
}

namespace {

// `index` counts from 0. "(end)" marks a text that stops before that line, as when one output is a
// shortened copy of the other.
std::string lineAt(const std::string& text, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index && start != std::string::npos; ++i) {
        start = text.find('\n', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos || start >= text.size()) return "(end)";
    return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

std::string compareGolden(const std::string& name, const std::string& actual) {
    const std::string path = refhost::joinPath(REFHOST_TEST_DATA, name);
    const char* update = std::getenv("REFHOST_UPDATE_GOLDEN");
    // A variable that is set but empty counts as not set.
    if (update && *update) {
        std::string error;
        return refhost::writeTextFile(path, actual, error) ? "" : error;
    }
    const std::string expected = readFile(path);
    if (expected == actual) return "";
    if (expected.empty()) return path + ": missing or empty";
    size_t line = 0;
    for (size_t i = 0; i < expected.size() && i < actual.size() &&
                       expected[i] == actual[i];
         ++i) {
        line += expected[i] == '\n';
    }
    return name + " differs at line " + std::to_string(line + 1) +
           ":\n  expected: " + lineAt(expected, line).substr(0, 300) +
           "\n  actual:   " + lineAt(actual, line).substr(0, 300);
}

namespace {

HANDLE createScratch(const char* name) {
    return CreateFileW(refhost::toWide(scratchPath(name)).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string takeScratch(const char* name) {
    const std::string path = scratchPath(name);
    std::string text = readFile(path);
    std::remove(path.c_str());
    return text;
}

}  // namespace

// The file names are fixed, so only one capture may be active at a time in a process.
CapturedOutput::CapturedOutput() {
    out_ = createScratch("stdout.txt");
    err_ = createScratch("stderr.txt");
    oldOut_ = GetStdHandle(STD_OUTPUT_HANDLE);
    oldErr_ = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, out_);
    SetStdHandle(STD_ERROR_HANDLE, err_);
}

void CapturedOutput::restore() {
    // The destructor calls this again after an explicit restore; the cleared handle makes that a
    // no-op, so the captured text is kept.
    if (!out_) return;
    SetStdHandle(STD_OUTPUT_HANDLE, oldOut_);
    SetStdHandle(STD_ERROR_HANDLE, oldErr_);
    // Closed before takeScratch, whose readFile could not open files still held for writing.
    CloseHandle(out_);
    CloseHandle(err_);
    out_ = err_ = nullptr;
    out = takeScratch("stdout.txt");
    err = takeScratch("stderr.txt");
}

}  // namespace refhost_test
