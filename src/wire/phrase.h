// A text the user reads, kept as its English pattern and the values that go into it, so that
// the Qt layer can show it translated while the Qt-free parts (the menu model, its tests) work
// with plain English. Patterns are marked with QT_TRANSLATE_NOOP("Kavren", ...) where they are
// written, which is how lupdate finds them; values (phone names, hosts, error texts) are never
// translated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(scope, x) x
#endif

namespace kavren {

// The translation context of every text of the program.
inline constexpr const char* kTextContext = "Kavren";

struct Phrase {
  // English, with %1 to %9 where the values go (Qt's QString::arg convention).
  std::string pattern;
  std::vector<std::string> args;

  Phrase() = default;
  Phrase(const char* text) : pattern(text) {}  // NOLINT: a plain phrase reads like its text
  Phrase(const char* text, std::vector<std::string> values)
      : pattern(text), args(std::move(values)) {}

  // The pattern with its values put in; a value is never read as a pattern itself.
  std::string english() const { return fill(pattern, args); }
  bool empty() const { return pattern.empty(); }
  bool operator==(const Phrase&) const = default;

  static std::string fill(std::string_view pattern, const std::vector<std::string>& values);
};

// A value that is shown as it stands (a phone's name, an error text from elsewhere).
inline Phrase verbatim(std::string text) {
  return Phrase("%1", {std::move(text)});
}

}  // namespace kavren
