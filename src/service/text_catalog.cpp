/*
 * Reads a Qt Linguist .ts text by plain string search, with no XML parser. Each <message> block
 * yields its source and translation elements; their entities are decoded, and finished
 * translations fill a map keyed by the English pattern. forUser() picks the file from the
 * environment's language. say() looks the pattern up and fills the phrase's values into whichever
 * text it found.
 */
#include "service/text_catalog.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mapping/mapping_resources.h"

namespace kavren {

namespace {

// The XML entities lupdate writes, and numeric character references.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    // An '&' with no later ';' is copied through with the rest of the text as it stands.
    const std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) return out.append(text.substr(i));
    const std::string_view entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp")
      out.push_back('&');
    else if (entity == "lt")
      out.push_back('<');
    else if (entity == "gt")
      out.push_back('>');
    else if (entity == "quot")
      out.push_back('"');
    else if (entity == "apos")
      out.push_back('\'');
    else if (entity.size() > 1 && entity[0] == '#') {
      // "&#10;" is read as decimal 10 and "&#x0a;" as hex 10; strtoul stops at the first
      // non-digit.
      const bool hex = entity[1] == 'x';
      const unsigned long code =
          std::strtoul(std::string(entity.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
      // As UTF-8; the files hold few of these (a line break, now and then).
      if (code < 0x80) {
        out.push_back(static_cast<char>(code));
      } else if (code < 0x800) {
        // Two bytes for 0x80 to 0x7FF: 0xE9, for example, becomes 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      }
    } else {
      // Unknown named entities are kept whole, with their '&' and ';'.
      out.append(text.substr(i, end - i + 1));
    }
    // i lands on the ';', and the loop's increment moves past it.
    i = end;
  }
  return out;
}

// The text of the first <tag ...>…</tag> in `xml`, and whether its opening tag carries
// `attribute`.
struct Element {
  std::string_view text;
  std::string_view openTag;
};
std::optional<Element> element(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  std::size_t at = xml.find(open);
  // A match that is only the start of a longer tag name, such as "<sourcefile" when looking for
  // "<source", is skipped: the next character must be '>' or a space.
  while (at != std::string_view::npos && xml.size() > at + open.size() &&
         xml[at + open.size()] != '>' && xml[at + open.size()] != ' ')
    at = xml.find(open, at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t openEnd = xml.find('>', at);
  if (openEnd == std::string_view::npos) return std::nullopt;
  const std::string_view openTag = xml.substr(at, openEnd - at + 1);
  // A self-closing tag has an empty text.
  if (openTag.ends_with("/>")) return Element{{}, openTag};
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t closeAt = xml.find(close, openEnd);
  if (closeAt == std::string_view::npos) return std::nullopt;
  return Element{xml.substr(openEnd + 1, closeAt - openEnd - 1), openTag};
}

}  // namespace

TextCatalog TextCatalog::fromTs(std::string_view xml) {
  TextCatalog catalog;
  for (std::size_t at = xml.find("<message"); at != std::string_view::npos;
       at = xml.find("<message", at + 1)) {
    const std::size_t end = xml.find("</message>", at);
    if (end == std::string_view::npos) break;
    // The slice ends before "</message>", so element() sees only this message's contents.
    const std::string_view message = xml.substr(at, end - at);
    const auto source = element(message, "source");
    const auto translation = element(message, "translation");
    // Empty translations are skipped, so say() falls back to the English pattern for them.
    if (!source || !translation || translation->text.empty()) continue;
    // Unfinished and obsolete entries are not shown by the tray either.
    if (translation->openTag.find("type=") != std::string_view::npos) continue;
    // std::map::emplace keeps the first translation when the same source appears twice.
    catalog.translations_.emplace(unescape(source->text), unescape(translation->text));
  }
  return catalog;
}

std::optional<std::string> userLanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // Unset or empty variables fall through to the next one, in gettext's order.
    if (!value || !*value) continue;
    std::string language(value);
    // LANGUAGE is a list ("de:en"); the first entry leads.
    language = language.substr(0, language.find(':'));
    // "de_DE.UTF-8" becomes "de". A value that starts with '_', '.' or '@' leaves an empty
    // language, which returns nothing instead of trying the next variable.
    language = language.substr(0, language.find_first_of("_.@"));
    if (language.empty() || language == "C" || language == "POSIX") return std::nullopt;
    return language;
  }
  return std::nullopt;
}

std::filesystem::path textCatalogFolder() {
  return mappingSourceFolder().parent_path() / "translations";
}

TextCatalog TextCatalog::forUser(const std::filesystem::path& folder) {
  const auto language = userLanguage();
  // Only plain language codes make a file name: nothing from the environment reaches a path.
  if (!language || language->size() > 3 ||
      language->find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
    return {};
  // Language "de", for example, opens kavren-vuvo_de.ts in the folder.
  std::ifstream in(folder / ("kavren-vuvo_" + *language + ".ts"));
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return fromTs(text.str());
}

std::string TextCatalog::say(const Phrase& phrase) const {
  const auto it = translations_.find(phrase.pattern);
  // An untranslated pattern is filled in English; either way fill() gets the same values.
  return Phrase::fill(it == translations_.end() ? phrase.pattern : it->second, phrase.args);
}

}  // namespace kavren
