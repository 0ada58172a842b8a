#pragma once

// Folders as librime on Windows must be given them. librime 1.8.5 opens its files through narrow paths
// in the ANSI code page (boost::filesystem's narrow paths, leveldb's CreateFileA): a folder given in
// UTF-8 with non-ASCII characters still yields candidates, but the user dictionary is silently never
// written.

#include <string>

namespace wendrake::ime {

// The folder in the ANSI code page; when that code page cannot hold it exactly, its 8.3 short name when
// that is plain ASCII (the folder must exist); empty when neither works.
std::string RimeFolder(const std::wstring& folder);

}  // namespace wendrake::ime
