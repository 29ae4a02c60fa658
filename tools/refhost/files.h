// Files and folders as the tool writes them: a text file at once, a folder
// made unless it is there, a file's path in a folder, a system error met
// on a file.
#pragma once

#include <string>

namespace refhost {

// "REASON (error N)" for the system error `code` met on `path`.
std::string errorText(unsigned long code, const std::string& path);

// Writes `text` to `path` (replacing it). False with "PATH: REASON".
bool writeTextFile(const std::string& path, const std::string& text,
                   std::string& error);

// Makes the folder `dir` unless it is there; `made` says whether it was
// made now. False with "DIR: REASON (error N)".
bool makeDirectory(const std::string& dir, bool& made, std::string& error);

// `file` in the folder `dir` ("" for the current one).
std::string joinPath(const std::string& dir, const std::string& file);

}  // namespace refhost
