/*
 * Tests reading a small .ts text and choosing the user's catalogue from environment variables,
 * using the shipped German file.
 */
#include "service/text_catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kavren {
namespace {

TEST(TextCatalog, ReadsFinishedTranslationsAndFillsValuesAsTheyStand) {
  const auto catalog = TextCatalog::fromTs(R"(<?xml version="1.0" encoding="utf-8"?>
<TS version="2.1" language="de"><context><name>Kavren</name>
<message><source>Allow “%1” to control Mixxx?</source><translation>„%1“ erlauben, Mixxx zu steuern?</translation></message>
<message><source>A &amp; B&#10;C</source><translation>A &amp; B&#x0a;C &lt;de&gt;</translation></message>
<message><source>Unfinished</source><translation type="unfinished">Halb</translation></message>
<message><source>Empty</source><translation></translation></message>
</context></TS>)");
  // Of four messages only two count: the unfinished one and the empty one are dropped.
  EXPECT_EQ(catalog.size(), 2u);
  // A value that looks like a pattern stays a value.
  EXPECT_EQ(catalog.say(Phrase("Allow \u201C%1\u201D to control Mixxx?", {"%1 & %2"})),
            "\u201E%1 & %2\u201C erlauben, Mixxx zu steuern?");
  // "&#10;" and "&#x0a;" both decode to a newline, so the source matches the pattern "A & B\nC".
  EXPECT_EQ(catalog.say(Phrase("A & B\nC")), "A & B\nC <de>");
  EXPECT_EQ(catalog.say(Phrase("Unfinished")), "Unfinished");
  EXPECT_EQ(catalog.say(Phrase("Empty")), "Empty");
}

TEST(TextCatalog, TheUsersLanguageComesFromTheEnvironmentAndTheShippedFile) {
  ::setenv("LANGUAGE", "", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  // LANGUAGE is set but empty, so it is skipped and LC_ALL leads; "de_DE.UTF-8" cuts to "de".
  EXPECT_EQ(userLanguage(), "de");
  // The German catalogue the tray's translations are made from.
  const auto german =
      TextCatalog::forUser(std::filesystem::path(KAVREN_SOURCE_DIR) / "resources" / "translations");
  EXPECT_GT(german.size(), 10u);
  EXPECT_EQ(german.say(Phrase("Allow \u201C%1\u201D to control Mixxx?", {"Pixel"})),
            "\u201EPixel\u201C erlauben, Mixxx zu steuern?");
  ::setenv("LC_ALL", "../../etc/passwd", 1);
  // "../../etc/passwd" cuts at its first '.' to an empty language, so no file is opened and the
  // catalogue stays empty.
  EXPECT_EQ(TextCatalog::forUser("/").size(), 0u);
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(userLanguage(), std::nullopt);
  ::unsetenv("LC_ALL");
  ::unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace kavren
