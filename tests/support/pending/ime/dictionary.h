#pragma once
// TEMPORARY stand-in until the glossary reader lands on main; always closed.
#include <string>
namespace wendrake::ime {
class Dictionary {
 public:
  explicit Dictionary(std::wstring const&) {}
};
}  // namespace wendrake::ime
