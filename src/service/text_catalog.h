// The program's translations for the parts without Qt (the service's desktop notifications):
// read from the same catalogue the tray's .qm files are compiled from,
// resources/translations/kavren-vuvo_LL.ts, installed beside them. Only <message> entries
// with a finished translation count; anything else says the English pattern.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wire/phrase.h"

namespace kavren {

class TextCatalog {
 public:
  TextCatalog() = default;
  // The entries of a Qt Linguist file's text.
  static TextCatalog fromTs(std::string_view xml);
  // The catalogue for the user's language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as gettext
  // reads them) from `folder`; empty (English) when there is none.
  static TextCatalog forUser(const std::filesystem::path& folder);

  // The phrase in the catalogue's language, its values put in as they stand.
  std::string say(const Phrase& phrase) const;
  std::size_t size() const { return translations_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> translations_;
};

// "de" for "de_DE.UTF-8"; nothing for C, POSIX or no setting.
std::optional<std::string> userLanguage();
// Where the .ts files are: installed beside the mapping, or the source tree's.
std::filesystem::path textCatalogFolder();

}  // namespace kavren
