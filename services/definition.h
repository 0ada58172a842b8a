#pragma once

// The strict checks of an English selection sent for a definition and of the definition that comes
// back. No I/O and no Windows headers, so they also build natively for the fuzz runs. Failures throw
// std::runtime_error whose what() is one snake-case code; exceptions of the JSON library pass through.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace wendrake::services::definition {

// A checked definition answer, in UTF-8.
struct Answer {
  std::string meaning;
  std::string part_of_speech;
  std::string expression;
  std::string explanation;
  bool uncertain = false;
};

// Checks the sentence, its source and the selected word found at `byteOffset` bytes into `english`;
// returns the selection's start in code points.
uint64_t ValidateSelection(std::string const& english, std::string const& source, std::string const& word,
                           uint64_t byteOffset);

// Checks a definition reply body against the selection it answers.
Answer ValidateAnswer(nlohmann::json const& body, std::string const& english, std::string const& word,
                      uint64_t byteOffset);

}  // namespace wendrake::services::definition
