// Expected output kept as files beside the tests (tools/refhost/tests/data):
// what the tool writes, compared byte for byte. An embedded PNG (a data
// URI) stands in the expected text by its length and hash, so that the
// files stay readable. With REFHOST_UPDATE_GOLDEN=1 in the environment a
// test writes what it got over the expected file instead, for a change of
// the output that is meant.
#pragma once

#include <string>

namespace refhost_test {

// The bytes of the file at `path` (UTF-8); empty when it cannot be read.
std::string readFile(const std::string& path);

// A path for a scratch file named `name` in the temporary folder.
std::string scratchPath(const std::string& name);

// `text` with each "data:image/png;base64,..." replaced by
// "data:image/png;base64,[N characters, fnv1a64 HEX]".
std::string withoutPngData(const std::string& text);

// Compares `actual` with the file `name` of the data folder; "" when equal,
// else the first line that differs (expected and actual). Rewrites the file
// instead when REFHOST_UPDATE_GOLDEN is set.
std::string compareGolden(const std::string& name, const std::string& actual);

}  // namespace refhost_test
