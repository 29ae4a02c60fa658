// Expected output kept as files beside the tests (tools/refhost/tests/data):
// what the tool writes, compared byte for byte. An embedded PNG (a data
// URI) stands in the expected text by its length and hash, so that the
// files stay readable. With REFHOST_UPDATE_GOLDEN=1 in the environment a
// test writes what it got over the expected file instead, for a change of
// the output that is meant. Also what the tests share to get there:
// scratch files, and standard output and error captured.
#pragma once

#include <windows.h>

#include <string>

namespace refhost_test {

// The bytes of the file at `path` (UTF-8); empty when it cannot be read.
std::string readFile(const std::string& path);

// A path for a scratch file named `name` in the temporary folder.
std::string scratchPath(const std::string& name);

// `text` with the scratch folder, also as JSON writes it, as "SCRATCH/".
std::string unscratched(std::string text);

// `text` with each "data:image/png;base64,..." replaced by
// "data:image/png;base64,[N characters, fnv1a64 HEX]".
std::string withoutPngData(const std::string& text);

// Compares `actual` with the file `name` of the data folder; "" when equal,
// else the first line that differs (expected and actual). Rewrites the file
// instead when REFHOST_UPDATE_GOLDEN is set.
std::string compareGolden(const std::string& name, const std::string& actual);

// Standard output and error into files while it lives; `out` and `err`
// hold what was written once it is restored.
class CapturedOutput {
public:
    CapturedOutput();
    ~CapturedOutput() { restore(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    void restore();
    std::string out, err;

private:
    HANDLE out_ = nullptr, err_ = nullptr, oldOut_ = nullptr, oldErr_ = nullptr;
};

}  // namespace refhost_test
