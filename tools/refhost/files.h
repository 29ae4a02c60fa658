// Files and folders as the tool writes them: a text file at once, a folder
// made unless it is there, a file's path in a folder.
#pragma once

#include <string>

namespace refhost {

// Writes `text` to `path` (replacing it). False with "PATH: REASON".
bool writeTextFile(const std::string& path, const std::string& text,
                   std::string& error);

// Makes the folder `dir` unless it is there; `made` says whether it was
// made now. False with "DIR: REASON (error N)".
bool makeDirectory(const std::string& dir, bool& made, std::string& error);

// `file` in the folder `dir` ("" for the current one).
std::string joinPath(const std::string& dir, const std::string& file);

}  // namespace refhost
